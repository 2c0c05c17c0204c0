/*
 * Writes a text crash report from inside a fatal-signal handler and reads such reports back.
 * install() copies the application name, file stem and folder into fixed global buffers, primes
 * backtrace() and registers onFatalSignal for each signal in kSignals. The handler builds the path
 * and header in stack Text buffers, writes them and the frames to a ".tmp" file, renames it and
 * raises the signal again with its default action. parseReport() and reports() read the finished
 * ".crash" files back.
 */
#include "platform/linux/SignalCrashReporter.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>

#include "platform/Error.h"
#include "platform/Folders.h"
#include "platform/Platform.h"

namespace nuv {
namespace fs = std::filesystem;

namespace {

// Everything the handler needs, prepared by install(): the handler itself only
// reads these buffers and makes async-signal-safe calls.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
// Sizes of the handler's static buffers: install() cuts a longer name to fit and refuses a longer
// folder.
constexpr std::size_t kNameCapacity = 256;
constexpr std::size_t kFolderCapacity = 3072;
constexpr int kMaxFrames = 128;

char gApplicationName[kNameCapacity];  // as written in the report
char gFileStem[kNameCapacity];         // the name as one path component
char gFolder[kFolderCapacity];         // with a trailing "/"
// Zero until a handler starts; the first thread to set it to 1 writes the report, and any later
// one waits for the process to die.
std::atomic<int> gHandling{0};

const char* signalName(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        case SIGTRAP: return "SIGTRAP";
        default: return "?";
    }
}

// A fixed buffer filled without allocating.
struct Text {
    // Room for the folder, a stem and the date, pid and suffixes that writeReport() appends; add()
    // and addUnsigned() stop one byte short so the text always ends in a NUL.
    char data[kFolderCapacity + 2 * kNameCapacity];
    std::size_t size = 0;

    void add(const char* s) {
        while (*s && size + 1 < sizeof data) data[size++] = *s++;
        data[size] = '\0';
    }
    // Digits are made lowest first into a local array, padded with zeros up to minDigits, then
    // copied out in reverse: 7 with minDigits 2 gives "07", and 255 in base 16 gives "ff".
    void addUnsigned(unsigned long long value, int minDigits = 1, int base = 10) {
        char digits[32];
        int n = 0;
        do {
            const unsigned d = static_cast<unsigned>(value % static_cast<unsigned>(base));
            digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
            value /= static_cast<unsigned>(base);
        } while (value != 0 && n < 32);
        while (n < minDigits && n < 32) digits[n++] = '0';
        while (n > 0 && size + 1 < sizeof data) data[size++] = digits[--n];
        data[size] = '\0';
    }
    void addSigned(long long value) {
        if (value < 0) {
            add("-");
            // Negating through unsigned arithmetic keeps the most negative long long from
            // overflowing.
            addUnsigned(0ULL - static_cast<unsigned long long>(value));
        } else {
            addUnsigned(static_cast<unsigned long long>(value));
        }
    }
};

// Writes until all bytes are out and retries an interrupted write; on any other error or a
// zero-byte write it stops silently, since the handler has no one to tell.
void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

struct Civil {
    long long year;
    unsigned month, day, hour, minute, second;
};

// Calendar date and time (UTC) of seconds since 1970; arithmetic only.
Civil civilFromSeconds(long long seconds) {
    // Division truncates toward zero, so a negative time moves back one day with a positive
    // remainder: -1 second becomes day -1 at 86399, which is 23:59:59 on 1969-12-31.
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    // Traced for 0 seconds: days 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, so day 1,
    // month 1 and year 369 + 1600 + 1 = 1970.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = static_cast<long long>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day, static_cast<unsigned>(rest / 3600),
            static_cast<unsigned>(rest % 3600 / 60), static_cast<unsigned>(rest % 60)};
}

// Builds everything in stack Text buffers from the globals that install() filled, so nothing is
// allocated here; if the temporary file cannot be opened, no report is written.
void writeReport(int sig, const siginfo_t* info) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long seconds = static_cast<long long>(now.tv_sec);
    const unsigned long long millis = static_cast<unsigned long long>(now.tv_nsec / 1000000);
    const Civil c = civilFromSeconds(seconds);
    const auto pid = static_cast<unsigned long long>(::getpid());

    // For example, gFolder "/r/", stem "Nuv Edit" and pid 4242 give "/r/Nuv
    // Edit_20240610-061320_4242.crash".
    Text path;
    path.add(gFolder);
    path.add(gFileStem);
    path.add("_");
    path.addUnsigned(static_cast<unsigned long long>(c.year), 4);
    path.addUnsigned(c.month, 2);
    path.addUnsigned(c.day, 2);
    path.add("-");
    path.addUnsigned(c.hour, 2);
    path.addUnsigned(c.minute, 2);
    path.addUnsigned(c.second, 2);
    path.add("_");
    path.addUnsigned(pid);
    path.add(".crash");
    // The ".tmp" name has the extension ".tmp", so reports() skips the file until the rename gives
    // it ".crash".
    Text temporary = path;
    temporary.add(".tmp");

    const int fd = ::open(temporary.data, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;

    Text head;
    head.add("Nuv Crash Report\nApplication: ");
    head.add(gApplicationName);
    head.add("\nProcess: ");
    head.addUnsigned(pid);
    head.add("\nTimestamp: ");
    head.addSigned(seconds);
    head.add(".");
    head.addUnsigned(millis, 3);
    head.add("\nDate: ");
    head.addUnsigned(static_cast<unsigned long long>(c.year), 4);
    head.add("-");
    head.addUnsigned(c.month, 2);
    head.add("-");
    head.addUnsigned(c.day, 2);
    head.add(" ");
    head.addUnsigned(c.hour, 2);
    head.add(":");
    head.addUnsigned(c.minute, 2);
    head.add(":");
    head.addUnsigned(c.second, 2);
    head.add(".");
    head.addUnsigned(millis, 3);
    head.add(" UTC\nSignal: ");
    head.addSigned(sig);
    head.add(" (");
    head.add(signalName(sig));
    head.add(")\nCode: ");
    head.addSigned(info ? info->si_code : 0);
    head.add("\nAddress: 0x");
    head.addUnsigned(info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0, 1, 16);
    head.add("\nBacktrace:\n");
    writeAll(fd, head.data, head.size);

    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    if (count > 0) ::backtrace_symbols_fd(frames, count, fd);
    ::fsync(fd);
    ::close(fd);
    ::rename(temporary.data, path.data);
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
    const int savedErrno = errno;
    // A fatal signal in a second thread while a report is being written parks that thread; within
    // the handling thread itself, sa_mask blocks the signals.
    if (gHandling.exchange(1) != 0) {
        // Another thread is writing its report and will end the process.
        for (;;) ::pause();
    }
    writeReport(sig, info);

    // The default action is put back first, so the raised signal ends the process instead of
    // entering this handler again.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    errno = savedErrno;
    // Pending until the handler returns; a fault re-faults on return anyway.
    ::raise(sig);
}

// Copies at most capacity - 1 bytes and always ends with a NUL, so capacity must be at least 1.
void copyInto(char* target, std::size_t capacity, std::string_view text) {
    const std::size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(target, text.data(), n);
    target[n] = '\0';
}

}  // namespace

SignalCrashReporter::SignalCrashReporter(fs::path reportsFolder) : folder_(std::move(reportsFolder)) {}

bool SignalCrashReporter::install(std::string_view applicationName, Error* error) {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) return Error::report(error, errnoError("create the crash-report folder " + folder_.string(), ec.value()));
    const std::string folder = folder_.string() + "/";
    if (folder.size() >= kFolderCapacity)
        return Error::report(error, Error("NuvCrashReporter", 1, "crash-report folder path too long"));

    // The name is cut to fit gApplicationName and its newlines become spaces, so the Application
    // header stays one line for parseReport(); the stem also turns "/" into "_" to stay one path
    // component, and an empty name gives "unknown".
    std::string name(applicationName.substr(0, kNameCapacity - 1));
    std::replace(name.begin(), name.end(), '\n', ' ');
    std::string stem = name.empty() ? std::string("unknown") : name;
    std::replace(stem.begin(), stem.end(), '/', '_');
    copyInto(gApplicationName, kNameCapacity, name);
    copyInto(gFileStem, kNameCapacity, stem);
    copyInto(gFolder, kFolderCapacity, folder);

    // The first backtrace() loads the unwinder, which may allocate: do it now.
    void* primer[4];
    (void)::backtrace(primer, 4);

    // Gives this thread its alternate stack; SA_ONSTACK below runs the handler on it, so a report
    // can still be written when the thread's own stack is exhausted.
    if (!prepareThreadForCrashReports())
        return Error::report(error, errnoError("sigaltstack", errno));

    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    // Every handled signal is blocked while the handler runs, so a second fault cannot cut into a
    // half-written report.
    for (int sig : kSignals) ::sigaddset(&action.sa_mask, sig);
    for (int sig : kSignals) {
        if (::sigaction(sig, &action, nullptr) != 0)
            return Error::report(error, errnoError("sigaction", errno));
    }
    return true;
}

std::shared_ptr<SignalCrashReporter> SignalCrashReporter::installForRunningProgram(
    std::string_view applicationName, Error* error) {
    // The reporter goes into the Platform registry only when install() succeeded; otherwise null
    // is returned.
    auto reporter = std::make_shared<SignalCrashReporter>(Platform::folders().crashReports());
    if (!reporter->install(applicationName, error)) return nullptr;
    Platform::set<CrashReporter>(reporter);
    return reporter;
}

// Reads "Key: value" lines up to "Backtrace:"; a repeated key keeps its last value, and other keys
// are ignored.
std::optional<CrashReport> SignalCrashReporter::parseReport(std::string_view text) {
    std::optional<std::string> application;
    std::optional<Date> date;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line == "Backtrace:") break;
        if (line.starts_with("Application: ")) {
            application = std::string(line.substr(13));
        } else if (line.starts_with("Timestamp: ")) {
            const std::string_view value = line.substr(11);
            long long seconds = 0;
            const char* first = value.data();
            const char* last = value.data() + value.size();
            auto [next, ec] = std::from_chars(first, last, seconds);
            // An unreadable seconds value leaves date unset, so the text counts as no report
            // unless a later Timestamp line reads.
            if (ec != std::errc()) continue;
            long long millis = 0;
            if (next != last && *next == '.') {
                auto [after, ec2] = std::from_chars(next + 1, last, millis);
                // Milliseconds count only with exactly three digits: "1718000000.123" gives 123
                // ms, and "1718000000.5" gives 0.
                if (ec2 != std::errc() || after - (next + 1) != 3) millis = 0;
            }
            date = Date(std::chrono::duration_cast<Date::duration>(
                std::chrono::seconds(seconds) + std::chrono::milliseconds(millis)));
        }
    }
    if (!application || !date) return std::nullopt;
    return CrashReport{*application, *date, std::string(text)};
}

CrashReports SignalCrashReporter::reports(const std::vector<std::string>& applicationNames, Date since) {
    CrashReports found;
    const std::set<std::string, std::less<>> wanted(applicationNames.begin(), applicationNames.end());
    std::error_code ec;
    // An error opening or advancing the directory ends the scan and returns what was found so far.
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& file = it->path();
        if (file.extension() != ".crash" || !it->is_regular_file(ec)) continue;
        std::ifstream in(file, std::ios::binary);
        if (!in) continue;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto report = parseReport(text);
        // Only reports of a wanted application that are strictly newer than since are kept, keyed
        // by their file name.
        if (!report || !wanted.contains(report->applicationName) || !(report->crashDate > since)) continue;
        found.emplace(file.filename().string(), std::move(*report));
    }
    return found;
}

}  // namespace nuv
