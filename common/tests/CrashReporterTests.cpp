/*
 * Tests the signal-based crash reporter end to end, and its query. A parameterised test runs the
 * helper program once per fatal mode and checks that reports() on the same folder finds exactly
 * one finished, owner-only report inside the run's time window. Other tests write hand-made report
 * files to pin down the query's filtering by exact name and strictly later date. The last two
 * check installing into the running program's own folder, and into a folder that cannot be made.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/tests/CrashTestSupport.h"
#include "platform/Error.h"
#include "platform/linux/SignalCrashReporter.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {
namespace fs = std::filesystem;
using std::chrono::system_clock;

// Builds a report in the text form the query reads. The stamp is seconds and three-digit
// milliseconds, so ("Nuv Edit", 1700000000, 1) gives "Timestamp: 1700000000.001".
std::string reportText(const std::string& app, long long seconds, int millis = 0) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%lld.%03d", seconds, millis);
    return "Nuv Crash Report\nApplication: " + app + "\nProcess: 7\nTimestamp: " + stamp +
           "\nSignal: 11 (SIGSEGV)\nBacktrace:\nframe\n";
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

long long secondsOf(system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

struct Death {
    const char* mode;
    int signal;
    const char* signalLine;
};

class CrashReporterDeath : public ::testing::TestWithParam<Death> {};

TEST_P(CrashReporterDeath, AProgramThatDiesOfASignalLeavesAReportTheQueryFinds) {
    const Death death = GetParam();
    testing::TemporaryDirectory dir("crash");
    const fs::path folder = dir.path() / "CrashReports";
    // The window is widened by a second on each side, so a crash stamped right at the helper's
    // start or end still falls strictly inside it.
    const auto before = system_clock::now() - std::chrono::seconds(1);

    const auto ending = crashtest::runHelper({folder.string(), "Nuv Edit", death.mode});
    ASSERT_TRUE(ending.signalled) << "exit status " << ending.code;
    EXPECT_EQ(ending.code, death.signal);  // the handler lets the signal end the process

    const auto after = system_clock::now() + std::chrono::seconds(1);
    SignalCrashReporter reporter(folder);
    const CrashReports found = reporter.reports({"Nuv Local Com Server", "Nuv Edit"}, before);
    ASSERT_EQ(found.size(), 1u);
    const auto& [id, report] = *found.begin();
    EXPECT_TRUE(id.starts_with("Nuv Edit_")) << id;
    EXPECT_TRUE(id.ends_with(".crash")) << id;
    EXPECT_EQ(report.applicationName, "Nuv Edit");
    EXPECT_GT(report.crashDate, before);
    EXPECT_LT(report.crashDate, after);
    EXPECT_NE(report.rawReport.find(death.signalLine), std::string::npos) << report.rawReport;
    const auto frames = report.rawReport.find("Backtrace:\n");
    ASSERT_NE(frames, std::string::npos);
    // "Backtrace:\n" is 11 characters, so the report must hold at least one byte past that header.
    EXPECT_GT(report.rawReport.size(), frames + 11) << "no frames written";

    // Only the finished report lies in the folder, and only its owner reads it.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        ++files;
        EXPECT_EQ(entry.path().extension(), ".crash");
        EXPECT_EQ(entry.status().permissions() & fs::perms::others_read, fs::perms::none);
    }
    EXPECT_EQ(files, 1);

    // A start date after the crash excludes it; another name finds nothing.
    EXPECT_TRUE(reporter.reports({"Nuv Edit"}, report.crashDate).empty());
    EXPECT_TRUE(reporter.reports({"Device Trust"}, before).empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashReporterDeath,
                         ::testing::Values(Death{"segv", SIGSEGV, "Signal: 11 (SIGSEGV)"},
                                           Death{"abort", SIGABRT, "Signal: 6 (SIGABRT)"},
                                           Death{"fpe", SIGFPE, "Signal: 8 (SIGFPE)"},
                                           // A stack overflow is reported from any thread.
                                           Death{"overflow", SIGSEGV, "Signal: 11 (SIGSEGV)"},
                                           Death{"overflow_thread", SIGSEGV, "Signal: 11 (SIGSEGV)"},
                                           Death{"overflow_early_thread", SIGSEGV, "Signal: 11 (SIGSEGV)"}),
                         [](const auto& info) { return std::string(info.param.mode); });

TEST(CrashReporterQuery, FiltersByExactNameAndStrictlyLaterDateAndSkipsWhatIsNoReport) {
    testing::TemporaryDirectory dir("crash");
    const fs::path folder = dir.path();
    // All dates are relative to this second. b sits exactly on it and c one millisecond after, so
    // the pair shows the start is compared to the millisecond and excludes equality.
    const long long since = 1'700'000'000;
    writeFile(folder / "a.crash", reportText("Nuv Edit", since + 60));
    writeFile(folder / "b.crash", reportText("Nuv Edit", since, 0));            // equal: not newer
    writeFile(folder / "c.crash", reportText("Nuv Edit", since, 1));            // 1 ms later
    writeFile(folder / "d.crash", reportText("nuv edit", since + 60));          // case differs
    writeFile(folder / "e.crash", reportText("Device Trust", since + 60));
    writeFile(folder / "f.crash", reportText("Nuv Tools Mac dmg", since - 1));  // older
    writeFile(folder / "g.crash.tmp", reportText("Nuv Edit", since + 60));      // unfinished
    writeFile(folder / "h.txt", reportText("Nuv Edit", since + 60));
    writeFile(folder / "i.crash", "Application: Nuv Edit\n");                   // no timestamp
    writeFile(folder / "j.crash", "Nuv Crash Report\nTimestamp: 1800000000.000\n");  // no name
    // k has both fields, but only after the Backtrace line, and it is expected to be left out:
    // fields that follow the backtrace do not make a report.
    writeFile(folder / "k.crash", "Backtrace:\nApplication: Nuv Edit\nTimestamp: 1800000000.000\n");
    // A directory with the report extension is not a file and is expected to be skipped.
    fs::create_directory(folder / "l.crash");

    SignalCrashReporter reporter(folder);
    const auto start = system_clock::time_point(std::chrono::seconds(since));
    const CrashReports found =
        reporter.reports({"Nuv Edit", "Device Trust", "Nuv Tools Mac dmg"}, start);
    std::vector<std::string> ids;
    for (const auto& [id, report] : found) ids.push_back(id);
    // Of the twelve entries only a, c and e pass every filter. f's name is asked for, but its date
    // is a second too early; d's name differs only in case.
    EXPECT_EQ(ids, (std::vector<std::string>{"a.crash", "c.crash", "e.crash"}));
    EXPECT_EQ(secondsOf(found.at("a.crash").crashDate), since + 60);
    // The raw report is the file's text unchanged.
    EXPECT_EQ(found.at("e.crash").rawReport, reportText("Device Trust", since + 60));

    // An empty name list matches nothing, and a folder that does not exist gives an empty result
    // rather than an error.
    EXPECT_TRUE(reporter.reports({}, start).empty());
    EXPECT_TRUE(SignalCrashReporter(folder / "missing").reports({"Nuv Edit"}, start).empty());
}

TEST(CrashReporterInstall, AProgramReportsIntoItsCrashReportFolder) {
    const auto before = system_clock::now() - std::chrono::seconds(1);
    // "-" makes the helper install into the running program's own crash-report folder, which it
    // gets from XdgFolders, instead of a given path.
    const auto ending = crashtest::runHelper({"-", "Nuv Local Com Server", "abort"});
    ASSERT_TRUE(ending.signalled);
    // The helper's folders come from the same environment as this test's.
    const CrashReports found =
        SignalCrashReporter(XdgFolders().crashReports()).reports({"Nuv Local Com Server"}, before);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found.begin()->second.rawReport.find("Signal: 6 (SIGABRT)"), std::string::npos);
}

TEST(CrashReporterInstall, FailsWhenTheFolderCannotBeMade) {
    testing::TemporaryDirectory dir("crash");
    writeFile(dir.path() / "file", "x");
    // The path runs through a regular file, so the folders in it cannot be created and install
    // must fail with a message.
    SignalCrashReporter reporter(dir.path() / "file" / "CrashReports");
    Error error;
    EXPECT_FALSE(reporter.install("Nuv Edit", &error));
    EXPECT_FALSE(error.message.empty());
}

}  // namespace
}  // namespace nuv
