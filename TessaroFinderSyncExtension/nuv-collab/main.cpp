// nuv-collab: asks the file-manager extension about documents of Nuv Edit's
// working folder, as the system's sharing and update commands would.
//
//   nuv-collab [--notify] attributes FILE...
//   nuv-collab [--notify] share [--print] FILE
//   nuv-collab [--notify] update FILE
//   nuv-collab [--notify] privacy FILE
//
// Exit status: 0 done, 1 failed (the error's domain and code printed),
// 2 refused, 3 the extension is off or unreachable. Tokens are never asked
// for or printed.

#include <QCoreApplication>

#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TessaroFinderSyncExtension/AttributeKeys.h"
#include "TessaroFinderSyncExtension/BusActivation.h"
#include "TessaroFinderSyncExtension/CollaborationConstants.h"
#include "TessaroFinderSyncExtension/ExtensionClient.h"
#include "TessaroFinderSyncExtension/ExtensionService.h"
#include "common/NuvIdentifiers.h"
#include "platform/Error.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nuv::finderext::ExtensionClient;
using namespace std::chrono_literals;

// These values are also the process exit codes. attributes() combines per-file outcomes with
// std::max, so a Refused (2) outranks Done (0).
enum Status { Done = 0, Failed = 1, Refused = 2, Unreachable = 3 };

// Short questions; a revision download may wait for the network for long.
constexpr auto kAnswerLimit = 120s;
// Only update() passes this limit, converted to milliseconds: 24 hours is 86,400,000 ms.
constexpr auto kDownloadLimit = std::chrono::hours(24);

// Set by --notify during argument parsing, before anything is said; say() reads it.
bool notify = false;

// If posting the desktop notification reports failure, the text is printed to the stream just as
// it would be without --notify.
void say(FILE* stream, const std::string& text) {
    if (notify && nuv::finderext::postDesktopNotification("Nuv Edit", text)) return;
    std::fprintf(stream, "%s\n", text.c_str());
}

// Returns Refused (2), so a bad command line ends with the same status as a refusal from the
// extension.
int usage() {
    std::fputs("usage: nuv-collab [--notify] attributes FILE...\n"
               "       nuv-collab [--notify] share [--print] FILE\n"
               "       nuv-collab [--notify] update FILE\n"
               "       nuv-collab [--notify] privacy FILE\n",
               stderr);
    return Refused;
}

// Connects to the extension, having the bus start it when its socket is
// absent or dead.
std::optional<ExtensionClient> reachExtension(std::string* why) {
    // Makes at most one plain connect. Only if that fails does it ask the bus to start the
    // service, then retries every 50 ms for 10 s, about 200 attempts.
    nuv::Error error;
    const std::optional<fs::path> socket = nuv::finderext::socketPath(&error);
    if (!socket) {
        *why = error.message;
        return std::nullopt;
    }
    ExtensionClient client;
    // This first attempt passes no error, because failing here is expected when the extension is
    // not yet running.
    if (client.connect(*socket)) return client;
    if (!nuv::finderext::startServiceByName(nuv::kNuvEditFinderExtensionBundleIdentifier, &error)) {
        *why = error.message;
        return std::nullopt;
    }
    // The extension owns its name once it listens; allow for a slow start.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (client.connect(*socket, &error)) return client;
        std::this_thread::sleep_for(50ms);
    }
    *why = error.message;
    return std::nullopt;
}

// Missing fields print as "?" and 0; for example, {"domain":"x"} gives "x 0".
std::string describeError(const Json& error) {
    return error.value("domain", std::string("?")) + " " + std::to_string(error.value("code", 0LL));
}

// Wraps one connection. ask() turns each reply into either a result or a status. document() opens
// a second connection and attaches it to one document's collaboration object.
class Session {
public:
    explicit Session(ExtensionClient client) : client_(std::move(client)) {}

    // The answer's result; nothing with the status to end with.
    std::optional<Json> ask(const std::string& op, const Json& arguments, const std::string& file, int* status,
                            std::chrono::milliseconds limit = kAnswerLimit, bool quietRefusal = false) {
        // Three outcomes: no reply sets Unreachable; a refusal sets Refused and keeps its text in
        // lastRefusal; otherwise the result is returned and *status is left untouched, so callers
        // start it at Done.
        nuv::Error error;
        auto reply = client_.call(op, arguments, limit, &error);
        if (!reply) {
            say(stderr, "nuv-collab: the extension is unreachable: " + error.message);
            *status = Unreachable;
            return std::nullopt;
        }
        if (reply->refused()) {
            // The refusal text is kept so that attributes(), which asks with quietRefusal, can
            // still report it in its JSON line.
            lastRefusal = reply->message["refused"].get<std::string>();
            if (!quietRefusal) say(stderr, "nuv-collab: " + file + ": refused: " + lastRefusal);
            *status = Refused;
            return std::nullopt;
        }
        return reply->result();
    }

    // A connection of its own to the document's collaboration object.
    std::optional<Session> document(const std::string& file, int* status) {
        // Two steps, in order. First, the principal connection asks for a listener endpoint for
        // the collaboration service and the item. Then a fresh connection sends connect with that
        // endpoint. A connected connection refuses principal operations and a second connect, so
        // the principal session must stay unconnected to remain usable.
        auto made = ask(nuv::finderext::kMakeListenerEndpointOp,
                        {{"serviceName", nuv::kCollaborationServiceName}, {"item", file}}, file, status);
        if (!made) return std::nullopt;
        std::string why;
        std::optional<ExtensionClient> connection = reachExtension(&why);
        if (!connection) {
            say(stderr, "nuv-collab: the extension is off or unreachable: " + why);
            *status = Unreachable;
            return std::nullopt;
        }
        Session session(std::move(*connection));
        // The endpoint value is passed on exactly as it arrived, whatever its JSON type.
        if (!session.ask(nuv::finderext::kConnectOp, {{"endpoint", (*made)["endpoint"]}}, file, status))
            return std::nullopt;
        return session;
    }

    std::string lastRefusal;

private:
    ExtensionClient client_;
};

// Each character goes through unsigned char, because std::tolower is defined only for values that
// fit an unsigned char, or EOF.
std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Opens an http or https address with the desktop's default browser.
bool openInBrowser(const std::string& url, std::string* why) {
    const auto colon = url.find(':');
    const std::string scheme = colon == std::string::npos ? "" : lowercase(url.substr(0, colon));
    if (scheme != "http" && scheme != "https") {
        *why = "it is not an http or https address";
        return false;
    }
    // The returned GAppInfo reference belongs to the caller and is released by g_object_unref
    // below.
    GAppInfo* browser = g_app_info_get_default_for_uri_scheme(scheme.c_str());
    if (!browser) {
        *why = "no default browser is set for " + scheme;
        return false;
    }
    // A single list node on the stack whose data points into url; url outlives the launch call,
    // and nothing here needs freeing.
    GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
    GError* error = nullptr;
    const bool opened = g_app_info_launch_uris(browser, &uris, nullptr, &error);
    // The launch can fail without filling error, so there is a fallback message.
    if (!opened) *why = error ? error->message : "the browser did not start";
    if (error) g_error_free(error);
    g_object_unref(browser);
    return opened;
}

// Sends one request per file, asking for every attribute key. Refusals stay quiet and are written
// into that file's JSON line instead. An unreachable extension ends the loop at once with that
// status, leaving the lines already printed. A refused file prints, for example,
// {"item":"/a/b","refused":"..."}.
int attributes(Session& session, const std::vector<std::string>& files) {
    int worst = Done;
    for (const std::string& file : files) {
        int status = Done;
        auto result = session.ask(nuv::finderext::kValuesForAttributesOp,
                                  {{"item", file}, {"keys", nuv::allAttributeKeys()}}, file, &status, kAnswerLimit,
                                  true);
        Json line{{"item", file}};
        if (result) {
            line["values"] = (*result)["values"];
        } else if (status == Refused) {
            line["refused"] = session.lastRefusal;
        } else {
            return status;
        }
        // Indent −1 prints compact JSON on one line. The replace handler substitutes invalid UTF-8
        // in paths rather than throwing.
        std::printf("%s\n", line.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
        // The status here is only Done or Refused, so the result is 0 unless some file was
        // refused, in which case it is 2.
        worst = std::max(worst, status);
    }
    return worst;
}

// Opens the document session and asks it for a sharing URL. The URL is then printed with --print
// or opened in the browser. When no URL comes, a second question on the principal session picks
// the explanation.
int share(Session& principal, const std::string& file, bool print) {
    int status = Done;
    auto document = principal.document(file, &status);
    if (!document) return status;
    auto result = document->ask(nuv::finderext::kFetchURLForSharingFileOp, Json::object(), file, &status);
    if (!result) return status;
    // A missing error key reads as null, so only a present, non-null error counts as a failure.
    if (!(*result)["error"].is_null()) {
        say(stderr, "nuv-collab: " + file + ": failed: " + describeError((*result)["error"]));
        return Failed;
    }
    if (!(*result)["url"].is_string()) {
        // Why: the document was opened through a shared link, or the service
        // did not describe it.
        auto values = principal.ask(nuv::finderext::kValuesForAttributesOp,
                                    {{"item", file}, {"keys", {nuv::kNSURLDocumentIdentifierKey}}}, file, &status);
        // The document counts as described only if the answer's values contain the document
        // identifier key.
        const bool described = values && (*values)["values"].contains(nuv::kNSURLDocumentIdentifierKey);
        say(stderr, "nuv-collab: " + file + ": there is no sharing URL: " +
                        (described ? "the document was opened through a shared link"
                                   : "the cloud service did not describe the document"));
        return Failed;
    }
    const std::string url = (*result)["url"];
    if (print) {
        std::printf("%s\n", url.c_str());
        return Done;
    }
    std::string why;
    if (!openInBrowser(url, &why)) {
        say(stderr, "nuv-collab: " + file + ": cannot open " + url + ": " + why);
        return Failed;
    }
    // Only the last path component is named in the message.
    say(stdout, "Opened the sharing page of " + fs::path(file).filename().string() + " in the browser");
    return Done;
}

// Makes the same two-step attach as share(). Only the revision request gets the long limit, and
// success means its error is null.
int update(Session& principal, const std::string& file) {
    int status = Done;
    auto document = principal.document(file, &status);
    if (!document) return status;
    auto result = document->ask(nuv::finderext::kFetchLatestRevisionOp, Json::object(), file, &status,
                                std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadLimit));
    if (!result) return status;
    if (!(*result)["error"].is_null()) {
        say(stderr, "nuv-collab: " + file + ": failed: " + describeError((*result)["error"]));
        return Failed;
    }
    say(stdout, fs::path(file).filename().string() + " is the latest revision");
    return Done;
}

// The JSON line is printed before the error check, so its fields reach stdout even when the status
// is Failed.
int privacy(Session& principal, const std::string& file) {
    int status = Done;
    auto document = principal.document(file, &status);
    if (!document) return status;
    auto result = document->ask(nuv::finderext::kFetchPrivacyStateOp, Json::object(), file, &status);
    if (!result) return status;
    // Fields missing from the result appear as null in the line.
    const Json line{{"item", file},
                    {"ownerAllowed", (*result)["ownerAllowed"]},
                    {"userAllowed", (*result)["userAllowed"]},
                    {"privacySettingsURL", (*result)["privacySettingsURL"]}};
    std::printf("%s\n", line.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    if (!(*result)["error"].is_null()) {
        say(stderr, "nuv-collab: " + file + ": failed: " + describeError((*result)["error"]));
        return Failed;
    }
    return Done;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);

    // Options count anywhere until "--", after which every word is a file. The first word that is
    // not an option becomes the command, even if it starts with a dash, and is then rejected as
    // unknown. A lone "-" is taken as a file, since the dash test requires more than one
    // character.
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string command;
    bool print = false;
    std::vector<std::string> files;
    bool filesOnly = false;
    for (const std::string& argument : arguments) {
        if (!filesOnly && argument == "--notify") {
            notify = true;
        } else if (!filesOnly && argument == "--print") {
            print = true;
        } else if (!filesOnly && argument == "--") {
            filesOnly = true;
        } else if (!filesOnly && command.empty()) {
            command = argument;
        } else if (!filesOnly && argument.size() > 1 && argument[0] == '-') {
            return usage();
        } else {
            // The extension takes absolute paths; it resolves the folder itself.
            std::error_code ec;
            // Relative paths are resolved against the current directory here, because the caller's
            // directory is not the extension's.
            files.push_back(fs::absolute(argument, ec).string());
        }
    }
    // attributes takes one or more files; each other command takes exactly one, and --print goes
    // only with share. For example, "share a b" exits with status 2.
    const bool known = command == "attributes" || command == "share" || command == "update" || command == "privacy";
    if (!known || files.empty() || (command != "attributes" && files.size() != 1) ||
        (print && command != "share"))
        return usage();

    std::string why;
    // The extension is reached before any command runs, so an off extension exits with 3 whatever
    // the command.
    std::optional<ExtensionClient> client = reachExtension(&why);
    if (!client) {
        say(stderr, "nuv-collab: the extension is off or unreachable: " + why);
        return Unreachable;
    }
    Session session(std::move(*client));
    if (command == "attributes") return attributes(session, files);
    if (command == "share") return share(session, files[0], print);
    if (command == "update") return update(session, files[0]);
    // Since the command was checked against the known four above, anything that reaches here is
    // privacy.
    return privacy(session, files[0]);
}
