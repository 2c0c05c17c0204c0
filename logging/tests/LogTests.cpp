/*
 * Tests the logging stack from the line formatter up to the sinks that setUpLogging installs.
 * Formatter tests feed fixed messages and pin the time zone with ZoneGuard, so local times are
 * predictable. The LogGate fixture swaps in a capturing sink to test the level gate and the
 * asynchronous writer. Level-once and exit behaviour run in fresh processes started from the
 * helper binary. Sink tests run under temporary test folders, read files only after removeAllSinks
 * and end with Platform::reset.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <spdlog/details/log_msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

#include "logging/Log.h"
#include "logging/LogFacility.h"
#include "logging/NVLogLevelFormatter.h"
#include "logging/tests/CapturingSink.h"
#include "platform/Error.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/linux/FilePreferences.h"
#include "platform/testing/TestFolders.h"
#include "platform/testing/ZoneGuard.h"

namespace nuv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;

// --- the formatter -------------------------------------------------------

using testing::ZoneGuard;

// The thread identifier defaults to 42, which the formatter prints after the process id; passing
// std::nullopt gives a message with no thread.
LogMessage messageAt(system_clock::time_point time, std::int32_t flag, std::string text,
                     std::optional<std::uint64_t> thread = 42) {
    LogMessage m;
    m.timestamp = time;
    m.flag = flag;
    m.threadId = thread;
    m.text = std::move(text);
    return m;
}

// 2024-02-29 13:04:05.007 UTC
const system_clock::time_point LeapDay = sys_days(year(2024) / February / 29) + 13h + 4min + 5s + 7ms;

// Line layout: local time to the millisecond, then the process and thread ids in brackets, then
// the level word padded to seven characters, then the text unchanged with a newline. In the second
// case 05.007 plus 993 ms is exactly 06.000, so the milliseconds carry into the seconds, and a
// missing thread prints as '?'.
TEST(NVLogLevelFormatter, WritesTheExactLineForm) {
    ZoneGuard utc("UTC0");
    NVLogLevelFormatter formatter;
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(formatter.formatLogMessage(messageAt(LeapDay, LogFlagInfo, "[A b] - hello")),
              "2024-02-29 13:04:05.007 - [" + pid + ":42] - Info    - [A b] - hello\n");
    // A message without a thread identifier.
    EXPECT_EQ(formatter.formatLogMessage(messageAt(LeapDay + 993ms, LogFlagError, "x", std::nullopt)),
              "2024-02-29 13:04:06.000 - [" + pid + ":?] - Error   - x\n");
}

TEST(NVLogLevelFormatter, TimesAreLocalOnTheTwentyFourHourClock) {
    ZoneGuard plusThree("XYZ-3");  // three hours east of UTC, no daylight saving
    NVLogLevelFormatter formatter;
    // 13:04:05 UTC plus 10 h is 23:04 UTC, and plus 3 h east is 02:04 local, so 2024 being a leap
    // year rolls Feb 29 into Mar 1.
    EXPECT_EQ(formatter.formatLogMessage(messageAt(LeapDay + 10h, LogFlagInfo, "m")).substr(0, 23),
              "2024-03-01 02:04:05.007");
}

// Times before the epoch must round toward the past: -1 ms is 23:59:59.999 UTC the day before,
// shown as 00:59:59.999 CET. -1500500 us is 23:59:58.4995 UTC, shown as 00:59:58.499, not .500.
TEST(NVLogLevelFormatter, TimesRoundDownAcrossTheEpochAndDaylightSaving) {
    ZoneGuard berlin("CET-1CEST,M3.5.0,M10.5.0/3");
    // 00:59:59.999 UTC is still CEST (+2), giving 02:59:59.999, and one millisecond later CET (+1)
    // gives 02:00:00.000, so the local clock repeats an hour.
    const sys_days autumnChange = year(2024) / October / 27;  // 01:00 UTC: 03:00 CEST -> 02:00 CET
    const struct {
        system_clock::time_point time;
        const char* text;
    } table[] = {
        {system_clock::time_point(-1ms), "1970-01-01 00:59:59.999"},
        {system_clock::time_point(-1500500us), "1970-01-01 00:59:58.499"},
        {system_clock::time_point(0ms), "1970-01-01 01:00:00.000"},
        {autumnChange + 59min + 59s + 999ms, "2024-10-27 02:59:59.999"},
        {autumnChange + 1h, "2024-10-27 02:00:00.000"},
        {autumnChange + 1h + 999ms, "2024-10-27 02:00:00.999"},
    };
    // The rows jump between 1970 and 2024 and across the offset change, so any value kept from the
    // previous row would show up as a wrong date or hour.
    NVLogLevelFormatter formatter;  // one formatter throughout: its cache must not leak
    for (const auto& row : table)
        EXPECT_EQ(formatter.formatLogMessage(messageAt(row.time, LogFlagInfo, "m")).substr(0, 23),
                  row.text);
}

// Only the single flags 1, 2, 4, 8 and 16 have their own word. A two-bit flag (3), no flag (0) and
// an unknown one (32) all print "Debug  ".
TEST(NVLogLevelFormatter, LevelWordsAreSevenCharactersAndTheMessageStartsAtOneColumn) {
    ZoneGuard utc("UTC0");
    const struct {
        std::int32_t flag;
        const char* word;
    } table[] = {{1, "Error  "}, {2, "Warning"}, {4, "Info   "}, {8, "Debug  "},
                 {16, "Verbose"}, {3, "Debug  "}, {0, "Debug  "}, {32, "Debug  "}};
    NVLogLevelFormatter formatter;
    // Every word is padded to the same width, so "MSG" must start at the same column on every
    // line; the first row only records that column.
    std::optional<std::size_t> column;
    for (const auto& row : table) {
        EXPECT_EQ(NVLogLevelFormatter::levelWord(row.flag), row.word) << row.flag;
        const std::string line = formatter.formatLogMessage(messageAt(LeapDay, row.flag, "MSG"));
        EXPECT_NE(line.find(std::string(" - ") + row.word + " - MSG\n"), std::string::npos) << line;
        const auto at = line.find("MSG");
        if (column) {
            EXPECT_EQ(at, *column) << row.flag;
        }
        column = at;
    }
}

// The spdlog entry point must give the same line as formatLogMessage: spdlog's warn level prints
// as "Warning", and thread id 0 prints as '?'.
TEST(NVLogLevelFormatter, FormatsFacilityMessagesAndCountsItsLoggers) {
    ZoneGuard utc("UTC0");
    NVLogLevelFormatter formatter;
    spdlog::details::log_msg msg(LeapDay, spdlog::source_loc(), "", spdlog::level::warn, "payload");
    msg.thread_id = 0;  // none known
    spdlog::memory_buf_t out;
    formatter.format(msg, out);
    EXPECT_EQ(std::string(out.data(), out.size()),
              "2024-02-29 13:04:05.007 - [" + std::to_string(getpid()) + ":?] - Warning - payload\n");
    formatter.didAddToLogger();
    formatter.didAddToLogger();
    formatter.willRemoveFromLogger();
    // Two additions and one removal leave a count of one.
    EXPECT_EQ(formatter.loggerCount(), 1);
}

// --- the gate ------------------------------------------------------------

class LogGate : public ::testing::Test {
protected:
    // Each test starts with only its own capturing sink on the shared facility. The process level
    // is saved so that TearDown can restore it and later tests are not affected by a level set
    // here.
    void SetUp() override {
        sink_ = std::make_shared<testing::CapturingSink>();
        LogFacility::shared().removeAllSinks();
        LogFacility::shared().addSink(sink_);
        savedLevel_ = NVLog::sharedLog().generalLogLevel();
    }
    void TearDown() override {
        LogFacility::shared().removeAllSinks();
        NVLog::sharedLog().setGeneralLogLevel(savedLevel_);
    }
    std::shared_ptr<testing::CapturingSink> sink_;
    std::int32_t savedLevel_ = 0;
};

// Counts how many log statements evaluated their arguments; PassesOnlyTheFlagsOfTheLevel resets it
// per row.
int evaluated = 0;
int countEvaluation() { return ++evaluated; }

TEST_F(LogGate, PassesOnlyTheFlagsOfTheLevel) {
    const struct {
        std::int32_t level;
        std::vector<std::int32_t> logged;
    } table[] = {{LogLevelDefault, {1, 2, 4}}, {LogLevelDebugEnabled, {1, 2, 4, 8}}};
    for (const auto& row : table) {
        // A fresh sink per row keeps the previous row's lines out of this row's comparison.
        LogFacility::shared().removeAllSinks();
        sink_ = std::make_shared<testing::CapturingSink>();
        LogFacility::shared().addSink(sink_);
        NVLog::sharedLog().setGeneralLogLevel(row.level);
        evaluated = 0;
        NV_LOG_ERROR("e {}", countEvaluation());
        NV_LOG_WARNING("w {}", countEvaluation());
        NV_LOG_INFO("i {}", countEvaluation());
        NV_LOG_DEBUG("d {}", countEvaluation());
        NV_LOG_VERBOSE("v {}", countEvaluation());
        // Lines are queued for a writer, so the flush is needed before the sink is read.
        LogFacility::shared().flush();
        std::vector<std::int32_t> flags;
        for (const auto& line : sink_->lines()) flags.push_back(line.flag);
        EXPECT_EQ(flags, row.logged) << "level " << row.level;
        // A gated statement's arguments are never evaluated.
        EXPECT_EQ(evaluated, static_cast<int>(row.logged.size())) << "level " << row.level;
    }
}

// NV_LOG_WITH_LEVEL checks the flag against the level it is given rather than the process level.
// LogLevelAll therefore passes verbose and debug while the process stays at LogLevelDefault.
TEST_F(LogGate, AFixedLevelIgnoresTheProcessLevel) {
    NVLog::sharedLog().setGeneralLogLevel(LogLevelDefault);
    NV_LOG_WITH_LEVEL(LogLevelAll, 0, LogFlagVerbose, "trace {}", 1);
    NV_LOG_WITH_LEVEL(LogLevelAll, 0, LogFlagDebug, "debug {}", 2);
    NV_LOG_WITH_LEVEL(LogLevelAll, 0, 64, "never {}", 3);  // a flag outside the level
    LogFacility::shared().flush();
    EXPECT_EQ(sink_->texts(), (std::vector<std::string>{"trace 1", "debug 2"}));
}

// Each round adds 20 info lines and one error, so after round r the sink holds 21 * (r + 1) lines.
// For example, after round 2 it holds 63 lines, and index 42 must be "info 2-0", which shows the
// queued info lines were written before the error.
TEST_F(LogGate, ErrorLinesAreWrittenBeforeTheStatementReturnsAndOrderIsKept) {
    NVLog::sharedLog().setGeneralLogLevel(LogLevelDefault);
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 20; ++i) NV_LOG_INFO("info {}-{}", round, i);
        NV_LOG_ERROR("error {}", round);
        // No flush: the error line and every line queued before it are there.
        auto texts = sink_->texts();
        ASSERT_EQ(texts.size(), static_cast<std::size_t>(21 * (round + 1)));
        EXPECT_EQ(texts.back(), "error " + std::to_string(round));
        EXPECT_EQ(texts[texts.size() - 21], "info " + std::to_string(round) + "-0");
    }
}

// Lines from the four threads may interleave freely, but each thread's numbers must appear as 0,
// 1, 2, ... in turn. next[t] holds the number expected next from thread t.
TEST_F(LogGate, LinesFromManyThreadsKeepEachThreadsOrder) {
    NVLog::sharedLog().setGeneralLogLevel(LogLevelDefault);
    constexpr int Threads = 4, Lines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < Lines; ++i) NV_LOG_INFO("{} {}", t, i);
        });
    for (auto& th : threads) th.join();
    LogFacility::shared().flush();
    std::vector<int> next(Threads, 0);
    auto texts = sink_->texts();
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(Threads * Lines));
    for (const auto& text : texts) {
        int t = 0, i = 0;
        ASSERT_EQ(std::sscanf(text.c_str(), "%d %d", &t, &i), 2);
        EXPECT_EQ(i, next[t]++);
    }
}

// Lines are written in batches: without any flush every line still arrives,
// in order, whether it comes alone to an idle writer, in a trickle, or in a
// burst longer than a batch.
TEST_F(LogGate, EveryLineArrivesWithoutAFlush) {
    NVLog::sharedLog().setGeneralLogLevel(LogLevelDefault);
    // Polls every millisecond for up to 10 s, then requires the exact count, so an extra or
    // duplicated line fails as much as a missing one.
    const auto arrives = [&](std::size_t count) {
        const auto end = steady_clock::now() + 10s;
        while (sink_->lines().size() < count && steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        return sink_->lines().size() == count;
    };
    std::size_t expected = 0;
    for (int round = 0; round < 3; ++round) {
        // Alone, after the writer has gone idle (a tenth of a second without lines).
        std::this_thread::sleep_for(250ms);
        NV_LOG_INFO("alone {}", round);
        ASSERT_TRUE(arrives(++expected)) << "round " << round;
    }
    for (int i = 0; i < 20; ++i) {
        NV_LOG_INFO("trickle {}", i);
        std::this_thread::sleep_for(1ms);
    }
    expected += 20;
    ASSERT_TRUE(arrives(expected));
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 10000; ++i) NV_LOG_INFO("burst {} {}", t, i);
        });
    for (auto& thread : threads) thread.join();
    // Totals so far: 3 alone plus 20 trickle is 23, and the two bursts of 10000 bring it to 20023.
    expected += 20000;
    ASSERT_TRUE(arrives(expected));

    const auto texts = sink_->texts();
    for (int round = 0; round < 3; ++round) EXPECT_EQ(texts[std::size_t(round)], "alone " + std::to_string(round));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(texts[std::size_t(3 + i)], "trickle " + std::to_string(i));
    std::vector<int> next(2, 0);
    // From index 23 on only burst lines remain; they may interleave between the two threads, but
    // each thread's order must hold.
    for (std::size_t k = 23; k < texts.size(); ++k) {
        int t = 0, i = 0;
        ASSERT_EQ(std::sscanf(texts[k].c_str(), "burst %d %d", &t, &i), 2) << texts[k];
        ASSERT_EQ(i, next[std::size_t(t)]++);
    }
}

// --- the process-wide level, made once per process -------------------------

// The level is read in a child process (LogChildHelper), whose shared log is
// made afresh.
TEST(NVLog, LevelIsReadOnceFromDebugLogsEnabled) {
    // Absent or false gives 7 (flags 1|2|4); true, "YES" and 1 all give 15 (7|8). The second
    // number is read after the helper flips the preference, so equal numbers mean the level was
    // fixed at first use.
    testing::TemporaryDirectory tmp;
    const struct {
        std::optional<plist::Value> stored;
        std::string expected;
    } table[] = {{std::nullopt, "7 7"},
                 {plist::Value(false), "7 7"},
                 {plist::Value(true), "15 15"},
                 {plist::Value("YES"), "15 15"},
                 {plist::Value(1), "15 15"}};
    int n = 0;
    for (const auto& row : table) {
        // A separate root per row keeps one row's stored preference from leaking into the next.
        const fs::path root = tmp.path() / std::to_string(n++);
        auto folders = testing::makeTestFolders(root);
        FilePreferences prefs(folders);
        if (row.stored) {
            // The domain matches the bundle identifier the helper gives itself, so the child reads
            // this value.
            ASSERT_TRUE(prefs.setValue("DebugLogsEnabled", row.stored, "com.nuv.LevelTest",
                                       PreferenceUser::Current, PreferenceHost::Any));
        }
        const fs::path report = root / "report";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child's home and configuration folders point at this row's root, where
            // FilePreferences wrote the value.
            setenv("HOME", (root / "home").c_str(), 1);
            setenv("XDG_CONFIG_HOME", (root / "home/.config").c_str(), 1);
            setenv("XDG_CONFIG_DIRS", (root / "etc/xdg").c_str(), 1);
            execl(NUV_LOG_CHILD_HELPER, "LogChildHelper", "report-level", report.c_str(), nullptr);
            // Reached only if execl fails; status 127 then fails the exit check in the parent.
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::ifstream in(report);
        std::string got((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(got, row.expected);
    }
}

// --- process exit and fork --------------------------------------------------

// The child (LogChildHelper) queues many lines and exits at once.
TEST(LoggingSetUp, EverythingQueuedReachesTheFileAtExit) {
    // The helper names its program "Exit", so its file is Exit/Exit.log under the test folders'
    // log root.
    testing::TemporaryDirectory tmp;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(NUV_LOG_CHILD_HELPER, "LogChildHelper", "log-and-exit", tmp.path().c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(tmp.path() / "home/.local/state/Logs/Nuv/Exit/Exit.log");
    std::vector<std::string> texts;
    // Keeps only the text after the last " - ", the message itself.
    for (std::string line; std::getline(in, line);) texts.push_back(line.substr(line.rfind(" - ") + 3));
    // 10000 queued lines plus the one logged by the helper's exit handler, which must come after
    // all the others.
    ASSERT_EQ(texts.size(), 10001u);
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(texts[std::size_t(i)], "line " + std::to_string(i));
    EXPECT_EQ(texts.back(), "late line");
}

// The busy thread keeps logging while the parent forks, so a child may be forked in the middle of
// a log call. Each of the 100 children must still log, flush and exit normally.
TEST_F(LogGate, AChildForkedWhileAnotherThreadLogsCanLog) {
    NVLog::sharedLog().setGeneralLogLevel(LogLevelDefault);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        for (int i = 0; !stop; ++i) NV_LOG_INFO("busy {}", i);
    });
    for (int round = 0; round < 100; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(10);  // a child stuck on a lock held at the fork dies instead
            NV_LOG_INFO("child {}", round);
            NV_LOG_ERROR("child error {}", round);
            LogFacility::shared().flush();
            // _exit leaves the child without running exit handlers.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    stop = true;
    busy.join();
}

// --- the program's sinks ---------------------------------------------------

TEST(LoggingSetUp, WritesFormattedLinesIntoTheProgramsLogFolder) {
    testing::TemporaryDirectory tmp;
    Platform::setFolders(testing::makeTestFolders(tmp.path()));
    ASSERT_TRUE(setUpLogging("Nuv Edit"));
    NVLog::sharedLog().setGeneralLogLevel(LogLevelDefault);
    NV_LOG_INFO("[Test] - hello {}", "file");
    // Debug is below LogLevelDefault, so only the info and error lines reach the file.
    NV_LOG_DEBUG("[Test] - not written");
    NV_LOG_ERROR("[Test] - an error");
    // The file is read only after this call.
    LogFacility::shared().removeAllSinks();

    const fs::path log = tmp.path() / "home/.local/state/Logs/Nuv/Nuv Edit/Nuv Edit.log";
    std::ifstream in(log);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    // The thread id must be numeric here, and the level word keeps its padding in the file.
    const std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} - \[\d+:\d+\] - (Info   |Error  ) - \[Test\] - .*)");
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, form)) << l;
    EXPECT_NE(lines[0].find("Info    - [Test] - hello file"), std::string::npos);
    Platform::reset();
}

// Standard error that is no terminal gets each line once, in order, in the
// console's own line form, a batch at a time.
TEST(LoggingSetUp, AConsoleThatIsNoTerminalGetsEveryLineInOrder) {
    testing::TemporaryDirectory tmp;
    Platform::setFolders(testing::makeTestFolders(tmp.path()));
    const fs::path console = tmp.path() / "console.txt";
    // stderr is saved and pointed at a plain file, so the console sink sees an output that is not
    // a terminal.
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    const bool made = setUpLogging("Console");
    NVLog::sharedLog().setGeneralLogLevel(LogLevelDefault);
    for (int i = 0; i < 3000; ++i) NV_LOG_INFO("[Test] - line {}", i);
    NV_LOG_ERROR("[Test] - the last");
    LogFacility::shared().removeAllSinks();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // Checked only after stderr is restored, so a failure does not leave the process's error
    // output in the file.
    ASSERT_TRUE(made);

    std::ifstream in(console);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3001u);
    // The console's line form: bracketed time, lowercase level, an optional source location, then
    // the message.
    const std::regex form(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(info|error)\] (\[LogTests\.cpp:\d+\] )?\[Test\] - .*)");
    for (int i = 0; i < 3000; ++i) {
        ASSERT_TRUE(std::regex_match(lines[std::size_t(i)], form)) << lines[std::size_t(i)];
        ASSERT_TRUE(lines[std::size_t(i)].ends_with("[Test] - line " + std::to_string(i))) << lines[std::size_t(i)];
    }
    EXPECT_TRUE(lines.back().find("[error] ") != std::string::npos && lines.back().ends_with("[Test] - the last"))
        << lines.back();
    Platform::reset();
}

TEST(LoggingSetUp, RollsBySizeAndKeepsFiveFiles) {
    testing::TemporaryDirectory tmp;
    Platform::setFolders(testing::makeTestFolders(tmp.path()));
    ASSERT_TRUE(setUpLogging("Roll"));
    NVLog::sharedLog().setGeneralLogLevel(LogLevelDefault);
    const std::string filler(1000, 'x');
    // Each line carries about 1000 bytes of filler, so 7000 lines make about 7 MB and force
    // several rolls.
    for (int i = 0; i < 7000; ++i) NV_LOG_INFO("{} {}", i, filler);  // about 7 MB
    LogFacility::shared().removeAllSinks();

    const fs::path folder = tmp.path() / "home/.local/state/Logs/Nuv/Roll";
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        ++files;
        EXPECT_LE(entry.file_size(), LogFileMaximumSize) << entry.path();
    }
    // Only LogFilesKept files may remain: the current Roll.log and numbered older ones up to
    // Roll.4.log.
    EXPECT_EQ(files, LogFilesKept);
    EXPECT_TRUE(fs::exists(folder / "Roll.log"));
    EXPECT_TRUE(fs::exists(folder / "Roll.4.log"));
    Platform::reset();
}

// Logs are private to the user: new folders 0700 and files 0600 whatever the
// umask, rolled files too, and an earlier version's open ones tightened.
TEST(LoggingSetUp, LogFoldersAndFilesArePrivate) {
    testing::TemporaryDirectory tmp;
    Platform::setFolders(testing::makeTestFolders(tmp.path()));
    const fs::path nuv = tmp.path() / "home/.local/state/Logs/Nuv";
    // Keeps only the permission bits, so the comparisons ignore the file type.
    const auto mode = [](const fs::path& path) {
        struct stat status {};
        ::stat(path.c_str(), &status);
        return status.st_mode & 07777;
    };
    // With a umask of 0, any tight mode must come from the logging code; the old umask is restored
    // before the final checks.
    const mode_t umask = ::umask(0);  // what a lax session would have

    ASSERT_TRUE(setUpLogging("Fresh"));
    NV_LOG_ERROR("[Test] - a line");
    const std::string filler(1000, 'x');
    NVLog::sharedLog().setGeneralLogLevel(LogLevelDefault);
    // About 2 MB of lines, enough for exactly one roll into Fresh.1.log.
    for (int i = 0; i < 2000; ++i) NV_LOG_INFO("{} {}", i, filler);  // rolls once
    LogFacility::shared().removeAllSinks();
    EXPECT_EQ(mode(nuv), 0700u);
    EXPECT_EQ(mode(nuv / "Fresh"), 0700u);
    EXPECT_EQ(mode(nuv / "Fresh/Fresh.log"), 0600u);
    ASSERT_TRUE(fs::exists(nuv / "Fresh/Fresh.1.log"));
    EXPECT_EQ(mode(nuv / "Fresh/Fresh.1.log"), 0600u);

    // Left open by an earlier version.
    fs::create_directories(nuv / "Old");
    // Other.log does not match the program's name, yet it must be tightened too.
    for (const char* name : {"Old.log", "Old.1.log", "Other.log"}) std::ofstream(nuv / "Old" / name) << "x\n";
    for (const fs::path& path : {nuv, nuv / "Old"}) ::chmod(path.c_str(), 0755);
    for (const char* name : {"Old.log", "Old.1.log", "Other.log"}) ::chmod((nuv / "Old" / name).c_str(), 0644);
    // No lines are logged here: setting up alone must tighten the existing folders and files.
    ASSERT_TRUE(setUpLogging("Old"));
    LogFacility::shared().removeAllSinks();
    ::umask(umask);
    EXPECT_EQ(mode(nuv), 0700u);
    EXPECT_EQ(mode(nuv / "Old"), 0700u);
    for (const char* name : {"Old.log", "Old.1.log", "Other.log"}) EXPECT_EQ(mode(nuv / "Old" / name), 0600u) << name;
    Platform::reset();
}

TEST(LoggingSetUp, AFolderThatCannotBeMadeIsReported) {
    testing::TemporaryDirectory tmp;
    // A file where the Logs folder should be.
    fs::create_directories(tmp.path() / "home/.local/state");
    // A plain file where the Logs folder belongs makes folder creation fail.
    std::ofstream(tmp.path() / "home/.local/state/Logs") << "not a folder";
    Platform::setFolders(testing::makeTestFolders(tmp.path()));
    Error error;
    EXPECT_FALSE(setUpLogging("Nuv Edit", &error));
    EXPECT_FALSE(error.message.empty());
    // Setup fails and fills the error, but logging still goes to the console.
    EXPECT_TRUE(LogFacility::shared().hasSinks());  // the console sink stays
    LogFacility::shared().removeAllSinks();
    Platform::reset();
}

}  // namespace
}  // namespace nuv
