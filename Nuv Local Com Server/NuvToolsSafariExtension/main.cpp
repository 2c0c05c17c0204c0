// NuvToolsSafariExtension (and PendraExtension): the browsers' native-messaging
// host of the browser bridge. A browser starts one process per port and talks
// to it over standard input and output.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "Nuv Local Com Server/NUVMetricsQueue.h"
#include "Nuv Local Com Server/NuvToolsSafariExtension/NativeMessagingHost.h"
#include "Nuv Local Com Server/NuvToolsSafariExtension/SafariExtensionHandler.h"
#include "common/NuvIdentifiers.h"
#include "logging/LogFacility.h"
#include "platform/Bundle.h"
#include "platform/HttpClient.h"
#include "platform/Platform.h"
#include "platform/linux/CurlHttpClient.h"
#include "platform/linux/LinuxBasePorts.h"
#include "platform/linux/SignalCrashReporter.h"

int main() {
    // A browser that closes the port must not end the process in the middle
    // of an answer: writes fail instead.
    ::signal(SIGPIPE, SIG_IGN);
    // Frames go out on a private descriptor; standard output becomes standard
    // error, so no stray print can corrupt the stream.
    const int frameOut = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (frameOut < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("NuvToolsSafariExtension: cannot set up the output");
        return 1;
    }

    nuv::installLinuxBasePorts();
    nuv::Platform::setMainBundle(nuv::Bundle::ofRunningProgram().value_or(nuv::Bundle()));
    // Reports carry the executable's name (this host, or Pendra's).
    nuv::Error crashError;
    const std::string programName = nuv::Platform::mainBundle().executablePath().filename().string();
    if (!nuv::SignalCrashReporter::installForRunningProgram(
            programName.empty() ? nuv::kNuvToolsSafariExtensionProgramName : programName, &crashError))
        std::fprintf(stderr, "NuvToolsSafariExtension: no crash reports: %s\n", crashError.description().c_str());
    auto httpClient = std::make_shared<nuv::CurlHttpClient>();
    nuv::Platform::set<nuv::HttpClient>(httpClient);

    nuv::SafariExtensionHandler handler(*httpClient);
    const int status = nuv::runNativeMessagingHost(STDIN_FILENO, frameOut, handler);
    // Refusals are recorded on a thread of their own: done before the statics go.
    nuv::NUVMetricsQueue::waitUntilIdle(std::chrono::seconds(2));
    nuv::LogFacility::shared().flush();
    return status;
}
