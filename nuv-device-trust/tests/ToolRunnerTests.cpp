// The tool runner over real child processes: fake tools written by the test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "nuv-device-trust/Classes/Mac/NSTaskTimeout.h"
#include "nuv-device-trust/Classes/Shared/NUVDTLogger.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckError.h"
#include "platform/linux/ProcSpawn.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;

// Keeps each logged line as its level and message and drops the source file, function and line
// arguments, so tests can search `lines` afterwards.
class RecordingLogger final : public NUVDTHostLogger {
public:
    void logMessage(const std::string& message, std::int64_t level, const char*, const char*, std::int32_t) override {
        lines.emplace_back(level, message);
    }
    std::vector<std::pair<std::int64_t, std::string>> lines;
};

// Each test gets its own temporary folder for the fake tools and a fresh logger that is installed
// for the test's length. TearDown uninstalls the logger before it deletes the folder.
class ToolRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/nuv-tools-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        NUVDTLogger::setLogger(logger_);
    }
    void TearDown() override {
        NUVDTLogger::setLogger(nullptr);
        std::filesystem::remove_all(folder_);
    }
    // Writes `script` after a "#!/bin/sh" line and marks the file executable, so the runner can
    // start it by its path.
    std::filesystem::path tool(const std::string& name, const std::string& script) {
        const auto path = folder_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // Always passes the two arguments "one" and "two words", the second with a space in it, so a
    // test can see that they reach the tool as separate arguments. The default limit of 10s is far
    // longer than any of the well-behaved tools need.
    std::optional<std::string> run(const std::filesystem::path& path, Error* error,
                                   std::chrono::milliseconds limit = 10s) {
        NUVTask task(children_, path, {"one", "two words"});
        return task.runWithTimeout(limit, error);
    }

    std::filesystem::path folder_;
    // Spawns real processes, so exit statuses, signals and pipe sizes are the operating system's
    // own.
    std::shared_ptr<ChildProcesses> children_ = std::make_shared<SpawnChildProcesses>();
    std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

TEST_F(ToolRunnerTest, OutputArgumentsAndEnvironment) {
    ::setenv("LANG", "de_DE.UTF-8", 1);
    ::setenv("LC_MESSAGES", "de_DE.UTF-8", 1);
    // Printing "C|unset|unset" shows that the runner sets LC_ALL=C and removes LANG and
    // LC_MESSAGES even though the test set them. The `read` fails at once, which appends "|eof"
    // and shows that standard input is empty. "oops" goes to standard error and must not appear in
    // the output.
    const auto path = tool("print", R"(printf '%s|%s|%s|%s|%s' "$1" "$2" "$LC_ALL" "${LANG-unset}" "${LC_MESSAGES-unset}"; read line || printf '|eof'; echo oops >&2)");
    Error error;
    const auto output = run(path, &error);
    ::unsetenv("LANG");
    ::unsetenv("LC_MESSAGES");
    ASSERT_TRUE(output);
    EXPECT_EQ(*output, "one|two words|C|unset|unset|eof");
    EXPECT_FALSE(hasPostureCheckError(&error));
    bool logged = false;
    // Standard error is expected in the log at level 0 rather than in the returned text.
    for (auto& [level, line] : logger_->lines) logged |= level == 0 && line.find("oops") != std::string::npos;
    EXPECT_TRUE(logged);
}

// A normal non-zero exit and each time-out give code 3, and the message carries the status or the
// signal: 15 when SIGTERM ends the tool, 9 when it ignores SIGTERM and is killed. A launch failure
// gives code 2 with the system's reason. The folder itself serves as the file that cannot be
// executed.
TEST_F(ToolRunnerTest, Failures) {
    struct Case {
        const char* name;
        std::filesystem::path path;
        std::int64_t code;
        std::string message;
        std::chrono::milliseconds limit;
    } cases[] = {
        {"exit 3", tool("three", "echo partial; exit 3"), 3, "Task " + (folder_ / "three").string() + " exited with status code 3.", 10s},
        {"missing", folder_ / "absent", 2, "Error launching task " + (folder_ / "absent").string() + ": No such file or directory", 10s},
        {"not executable", folder_, 2, "Error launching task " + folder_.string() + ": Permission denied", 10s},
        {"ended at the limit", tool("sleeper", "exec sleep 30"), 3, "Task " + (folder_ / "sleeper").string() + " exited with status code 15.", 300ms},
        {"ignores SIGTERM", tool("stubborn", "trap '' TERM; while :; do sleep 0.1; done"), 3,
         "Task " + (folder_ / "stubborn").string() + " exited with status code 9.", 300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        EXPECT_FALSE(run(c.path, &error, c.limit));
        EXPECT_EQ(error.domain, "com.nuv.posturecheck");
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(postureCheckErrorText(error), c.message);
    }
}

TEST_F(ToolRunnerTest, AnEarlierErrorIsKeptOnSuccess) {
    // An error that already holds code 8 goes into a run that succeeds. The run must leave it as
    // it is, and a null error pointer must also be accepted.
    Error error;
    SetVodavivAvezeDaror(&error, 8, "earlier");
    EXPECT_TRUE(run(tool("ok", "echo fine"), &error));
    EXPECT_EQ(error.code, 8);
    EXPECT_FALSE(run(tool("ok", "echo fine"), nullptr) == std::nullopt);
}

TEST_F(ToolRunnerTest, BothPipesFullAtOnce) {
    // 1 MiB on each stream, standard error first: a runner that read one
    // stream to its end before the other would stall until the limit.
    const auto path = tool("chatty", "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o");
    Error error;
    const auto output = run(path, &error);
    // 1048576 bytes of 'o' and nothing else shows that the 'e' bytes went only to standard error
    // and that neither stream was cut short.
    ASSERT_TRUE(output) << postureCheckErrorText(error);
    EXPECT_EQ(output->size(), 1048576u);
    EXPECT_EQ(output->find_first_not_of('o'), std::string::npos);
}

}  // namespace
}  // namespace nuv
