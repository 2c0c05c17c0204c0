// The runner's documents and answers over fake checks, the error values and
// the forwarding of log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "nuv-device-trust/Classes/Shared/NUVDTLogger.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckError.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckRunner.h"
#include "platform/Platform.h"
#include "platform/testing/FakeChildProcesses.h"
#include "platform/testing/FakeFirewallService.h"
#include "platform/testing/FixedOperatingSystem.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

using Json = nlohmann::json;

// A check that answers what the test set, and remembers what it was given.
class FakeCheck final : public NUVPostureCheckItem {
public:
    // Returns the fixed verdict, and reports the given names as its required parameters.
    FakeCheck(bool verdict, std::vector<std::string> required = {}) : verdict_(verdict), required_(std::move(required)) {}

    bool runCheckWithParameters(const Json& parameters, Error* error) override {
        // Every parameters object the runner passes in is kept, in call order.
        seen.push_back(parameters);
        if (throwIt) throw std::runtime_error("check blew up");
        if (sharedSource) {
            // Registers a per-document source under the key "fake-source". The tests expect the
            // function to run once per document across all checks, so sourceReads is summed over
            // both fakes.
            documentSources().once<int>("fake-source", [this] { return ++sourceReads; });
        }
        // Fills the error with code 42 and the set text; the verdict is still returned afterwards.
        if (errorText) SetVodavivAvezeDaror(error, 42, *errorText);
        return verdict_;
    }
    std::vector<std::string> requiredParameters() const override { return required_; }

    std::vector<Json> seen;
    std::optional<std::string> errorText;
    bool throwIt = false;
    bool sharedSource = false;
    int sourceReads = 0;

private:
    bool verdict_;
    std::vector<std::string> required_;
};

// Locks on every access because the logger-swap test writes to it from two threads.
class RecordingLogger final : public NUVDTHostLogger {
public:
    void logMessage(const std::string& message, std::int64_t level, const char*, const char*, std::int32_t) override {
        std::lock_guard lock(mutex);
        lines.emplace_back(level, message);
    }
    // True only when a line has exactly this level and this text.
    bool has(std::int64_t level, const std::string& text) {
        std::lock_guard lock(mutex);
        for (auto& [l, m] : lines)
            if (l == level && m == text) return true;
        return false;
    }
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, std::string>> lines;
};

class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        passing = std::make_shared<FakeCheck>(true);
        failing = std::make_shared<FakeCheck>(false);
        versioned = std::make_shared<FakeCheck>(true, std::vector<std::string>{"version"});
        logger = std::make_shared<RecordingLogger>();
        // Two identity sources, serial first and device id second. The counters let the tests
        // check how many times each one is read.
        NUVIdentitySources sources{[this]() -> std::optional<std::string> {
                                       ++serialReads;
                                       return serial;
                                   },
                                   [this] {
                                       ++deviceIdReads;
                                       return deviceId;
                                   }};
        runner = std::make_unique<NUVPostureCheckRunner>(
            "mac", NUVPostureCheckTable{{"good", passing}, {"bad", failing}, {"minimumOSVersion", versioned}}, logger,
            sources);
    }
    // Leaves no recording logger installed as the global logger for later tests.
    void TearDown() override { NUVDTLogger::setLogger(nullptr); }

    Json run(const std::string& document) {
        const std::string answer = runner->runPostureCheckFromDocument(document);
        Json parsed = Json::parse(answer);  // throws on invalid UTF-8 or bad JSON
        return parsed;
    }
    // The answer without its durations.
    static Json withoutDurations(Json answer) {
        if (answer.contains("metrics")) {
            answer["metrics"].erase("total_ms");
            for (auto& d : answer["metrics"]["details"]) d["check"].erase("total_ms");
        }
        return answer;
    }

    std::shared_ptr<FakeCheck> passing, failing, versioned;
    std::shared_ptr<RecordingLogger> logger;
    std::unique_ptr<NUVPostureCheckRunner> runner;
    // Reset to nullopt in one test to cover a serial that cannot be read.
    std::optional<std::string> serial = std::string("SER123");
    std::string deviceId = "0d6c3e2a-1111-4222-8333-944445555666";
    int serialReads = 0, deviceIdReads = 0;
};

TEST_F(RunnerTest, DeviceTrustDocuments) {
    // An empty or absent "mac" list still gives an answer that passes, with empty checks and
    // details.
    const Json emptyAnswer = Json::parse(R"({"checks":[],"pass":true,"metrics":{"details":[]}})");
    struct Case {
        const char* name;
        std::string document;
        Json expected;  // durations left out
    } cases[] = {
        {"empty object", "{}", emptyAnswer},
        {"empty list", R"({"mac":[]})", emptyAnswer},
        {"other platforms ignored", R"({"win":[{"type":"bad"}]})", emptyAnswer},
        {"all pass",
         R"({"mac":[{"type":"good","x":1},{"type":"minimumOSVersion","version":null}]})",
         Json::parse(R"({"checks":[{"type":"good","x":1,"pass":true},{"type":"minimumOSVersion","version":null,"pass":true}],
                         "pass":true,"metrics":{"details":[{"check":{"type":"good"}},{"check":{"type":"minimumOSVersion"}}]}})")},
        {"one fails, the run goes on",
         R"({"mac":[{"type":"bad"},{"type":"good"}]})",
         Json::parse(R"({"checks":[{"type":"bad","pass":false},{"type":"good","pass":true}],"pass":false,
                         "metrics":{"details":[{"check":{"type":"bad"}},{"check":{"type":"good"}}]}})")},
        {"missing required parameter",
         R"({"mac":[{"type":"minimumOSVersion"},{"type":"good"}]})",
         Json::parse(R"({"checks":[{"type":"minimumOSVersion","error":"Required parameter \"version\" missing from check type \"minimumOSVersion\"."},
                                   {"type":"good","pass":true}],"pass":false,
                         "metrics":{"details":[{"check":{"type":"minimumOSVersion"}},{"check":{"type":"good"}}]}})")},
        {"unknown and absent types",
         R"({"mac":[{"type":"nope"},{"name":"x"},{"type":5}]})",
         Json::parse(R"({"checks":[{"type":"nope","error":"Unknown posture check type: nope."},
                                   {"name":"x","error":"Unknown posture check type: (null)."},
                                   {"type":5,"error":"Unknown posture check type: 5."}],"pass":false,
                         "metrics":{"details":[{"check":{"type":"nope"}},{"check":{}},{"check":{"type":5}}]}})")},
        {"pass and error members replaced",
         R"({"mac":[{"type":"bad","pass":true,"error":"x"},{"type":"good","pass":"no","error":"y"}]})",
         Json::parse(R"({"checks":[{"type":"bad","pass":false},{"type":"good","pass":true}],"pass":false,
                         "metrics":{"details":[{"check":{"type":"bad"}},{"check":{"type":"good"}}]}})")},
        {"entry that is not an object fails alone",
         R"({"mac":[7,{"type":"good"}]})",
         Json::parse(R"({"checks":[{"error":"Posture check entry is not a JSON object."},{"type":"good","pass":true}],"pass":false,
                         "metrics":{"details":[{"check":{}},{"check":{"type":"good"}}]}})")},
    };
    // SCOPED_TRACE labels any failure with the case name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(withoutDurations(run(c.document)), c.expected);
    }
    // The check gets the whole entry, "type" included.
    ASSERT_FALSE(versioned->seen.empty());
    // The check receives the whole entry, including "type" and the null "version", which counts as
    // present.
    EXPECT_EQ(versioned->seen.front(), Json::parse(R"({"type":"minimumOSVersion","version":null})"));
}

TEST_F(RunnerTest, ErrorAnswers) {
    // 65 nested arrays are rejected as too deep, with the same message used for any unreadable
    // document.
    std::string deep(65, '[');
    deep += std::string(65, ']');
    std::string deepest = R"({"mac":)" + std::string(62, '[') + std::string(62, ']') + "}";  // 63 levels
    const char* notJson = "The data couldn't be read because it isn't in the correct format.";
    struct Case {
        const char* name;
        std::string document;
        std::string error;  // empty: not an error answer
    } cases[] = {
        {"not JSON", "{\"mac\":", notJson},
        {"trailing bytes", "{} x", notJson},
        {"invalid UTF-8", "{\"mac\":[{\"type\":\"\xff\"}]}", notJson},
        {"65 levels", deep, notJson},
        {"not an object", "[]", "The document is not a JSON object."},
        {"list is an object", R"({"mac":{"type":"good"}})", "The check list \"mac\" is not an array."},
        {"list is null", R"({"mac":null})", "The check list \"mac\" is not an array."},
        {"list is text", R"({"mac":"good"})", "The check list \"mac\" is not an array."},
        {"identity list not an array", R"({"identity_params":"device_id"})", "\"identity_params\" is not an array."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.document), (Json{{"error", c.error}}));
    }
    // A document that cannot be read is logged at level 3 with the "Error: " prefix.
    EXPECT_TRUE(logger->has(3, std::string("Error: ") + notJson));
    // 64 levels are a document: a nested entry is not an object and fails alone.
    const Json answer = run(R"({"mac":[)" + std::string(61, '[') + std::string(61, ']') + "]}");
    EXPECT_EQ(answer["pass"], false);
    (void)deepest;
}

TEST_F(RunnerTest, AFailureInsideACheckBecomesTheErrorAnswer) {
    passing->throwIt = true;
    // An exception thrown inside a check replaces the whole answer with its message.
    EXPECT_EQ(run(R"({"mac":[{"type":"good"}]})"), (Json{{"error", "check blew up"}}));
    // The runner is still usable.
    passing->throwIt = false;
    EXPECT_EQ(run(R"({"mac":[{"type":"good"}]})")["pass"], true);
}

TEST_F(RunnerTest, ErrorsOfChecksAndInvalidTextInAnswers) {
    // A lone UTF-8 lead byte; it is expected back replaced by the three bytes shown, so the answer
    // still parses.
    failing->errorText = "bad \xc3 bytes";
    const Json answer = run(R"({"mac":[{"type":"bad"}]})");
    EXPECT_EQ(answer["checks"][0]["error"], "bad \xef\xbf\xbd bytes");
    // An error set by the check takes the place of "pass" in its entry, even though the check
    // returned false.
    EXPECT_FALSE(answer["checks"][0].contains("pass"));
    EXPECT_EQ(answer["pass"], false);
}

TEST_F(RunnerTest, TotalIsTheSumOfTheDetails) {
    // The unknown type "nope" still gets a detail with a duration, and it counts toward the sum.
    const Json answer = run(R"({"mac":[{"type":"good"},{"type":"bad"},{"type":"nope"}]})");
    double sum = 0;
    for (const auto& d : answer["metrics"]["details"]) sum += d["check"]["total_ms"].get<double>();
    EXPECT_DOUBLE_EQ(answer["metrics"]["total_ms"].get<double>(), sum);
    EXPECT_TRUE(answer["metrics"]["total_ms"].is_number());
}

TEST_F(RunnerTest, SourcesAreReadOncePerDocument) {
    passing->sharedSource = true;
    failing->sharedSource = true;
    // Three entries in one document are expected to read the shared source once; a second document
    // reads it again.
    run(R"({"mac":[{"type":"good"},{"type":"bad"},{"type":"good"}]})");
    EXPECT_EQ(passing->sourceReads + failing->sourceReads, 1);
    run(R"({"mac":[{"type":"good"}]})");
    EXPECT_EQ(passing->sourceReads + failing->sourceReads, 2);
}

TEST_F(RunnerTest, IdentityDocuments) {
    struct Case {
        const char* name;
        std::string document;
        Json parameters;
    } cases[] = {
        {"both, mixed case", R"({"identity_params":["DEVICE_SERIAL_NUMBER","Device_Id"]})",
         Json{{"device_serial_number", "SER123"}, {"device_id", deviceId}}},
        {"identity wins over mac", R"({"identity_params":["device_id"],"mac":[{"type":"good"}]})",
         Json{{"device_id", deviceId}}},
        {"unknown and non-text names", R"({"identity_params":["serial",3,null,{"a":1}]})", Json::object()},
        {"empty", R"({"identity_params":[]})", Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json answer = run(c.document);
        EXPECT_EQ(answer["identity_params"], c.parameters);
        EXPECT_TRUE(answer["metrics"]["total_ms"].is_number());
        // An identity answer holds only identity_params and metrics. The empty "seen" of the
        // passing check then shows the mac list was not run.
        EXPECT_EQ(answer.size(), 2u);
    }
    EXPECT_TRUE(passing->seen.empty());

    // With no serial and an empty device id, the serial is left out while device_id is reported as
    // "". Each source is read only once even though names repeat.
    serial.reset();
    deviceId.clear();
    serialReads = deviceIdReads = 0;
    const Json answer =
        run(R"({"identity_params":["device_serial_number","device_id","DEVICE_ID","device_serial_number"]})");
    EXPECT_EQ(answer["identity_params"], (Json{{"device_id", ""}}));
    EXPECT_EQ(serialReads, 1);
    EXPECT_EQ(deviceIdReads, 1);
}

TEST_F(RunnerTest, StringEntryAndLogLines) {
    const std::string answer = runner->runPostureCheckFromDocumentString(R"({"mac":[{"type":"good"}]})");
    EXPECT_EQ(Json::parse(answer)["pass"], true);
    // The string entry point answers on a single line and logs both the input and each check's
    // start at level 1.
    EXPECT_EQ(answer.find('\n'), std::string::npos);
    EXPECT_TRUE(logger->has(1, R"(Input JSON {"mac":[{"type":"good"}]})"));
    EXPECT_TRUE(logger->has(1, R"(Starting check with checkType: good and params: {"type":"good"})"));
}

TEST(PostureCheckErrors, ValuesAndLogging) {
    auto logger = std::make_shared<RecordingLogger>();
    // Before any logger is set nothing is written anywhere.
    NUVDTLogger::setLogger(nullptr);
    // With no logger set, this line is dropped, not kept for a logger set later.
    NUVDT_LOG(1, "lost {}", 1);
    Error error;
    SetVodavivAvezeDaror(nullptr, 6, "nowhere");
    NUVDTLogger::setLogger(logger);
    SetVodavivAvezeDaror(nullptr, 6, "nowhere");
    EXPECT_TRUE(logger->lines.empty());

    NUVPostureCheckRunner runner("mac", {{"minimumOSVersion", std::make_shared<FakeCheck>(true, std::vector<std::string>{"version"})}},
                                 logger);
    // A missing required parameter fails the check and fills the error with domain
    // com.nuv.posturecheck, code 6 and one userInfo entry.
    ASSERT_FALSE(runner.runCheck("minimumOSVersion", Json{{"type", "minimumOSVersion"}}, &error));
    EXPECT_EQ(error.domain, "com.nuv.posturecheck");
    EXPECT_EQ(error.code, 6);
    ASSERT_EQ(error.userInfo.size(), 1u);
    ASSERT_NE(error.userInfo.at(kUnlocalizedDescriptionKey).string(), nullptr);
    EXPECT_EQ(*error.userInfo.at(kUnlocalizedDescriptionKey).string(),
              "Required parameter \"version\" missing from check type \"minimumOSVersion\".");
    // The failure also reaches the logger, at level 3 and containing "Error: ".
    EXPECT_EQ(logger->lines.back().first, 3);
    EXPECT_NE(logger->lines.back().second.find("Error: "), std::string::npos);
    NUVDTLogger::setLogger(nullptr);
}

TEST(PostureCheckErrors, LoggerSwappedWhileLinesAreWritten) {
    // Two threads write numbered lines while the logger is replaced again and
    // again: every line reaches exactly one of the loggers, whole. Each writer
    // writes its first line before the first swap and its last one after the
    // fiftieth, so the swaps fall among the lines whatever the scheduling.
    constexpr int atLeast = 5000;
    // Every logger ever installed is kept alive here, so the lines each one received can be
    // counted afterwards.
    std::vector<std::shared_ptr<RecordingLogger>> loggers{std::make_shared<RecordingLogger>()};
    NUVDTLogger::setLogger(loggers.back());
    std::atomic<int> started{0}, writing{2}, swaps{0};
    int written[2] = {0, 0};
    auto write = [&](int writer) {
        int i = 0;
        // Written before the writer signals that it has started, so at least one line lands before
        // the first swap.
        NUVDT_LOG(1, "{} line {} of the writer {}", writer, i++, writer);
        ++started;
        for (bool last = false; !last;) {
            // last is decided before the write, so one more line is written after both conditions
            // hold. i ends up as the number of lines the writer wrote.
            last = swaps >= 50 && i >= atLeast;
            NUVDT_LOG(1, "{} line {} of the writer {}", writer, i++, writer);
        }
        // Read only after join, so this plain array needs no lock.
        written[writer] = i;
        --writing;
    };
    std::thread first(write, 0), second(write, 1);
    while (started < 2) std::this_thread::yield();
    // Swaps loggers in a tight loop until both writers have finished.
    while (writing > 0) {
        loggers.push_back(std::make_shared<RecordingLogger>());
        NUVDTLogger::setLogger(loggers.back());
        ++swaps;
    }
    first.join();
    second.join();
    NUVDTLogger::setLogger(nullptr);

    std::map<std::string, int> seen;
    std::size_t loggersWithLines = 0;
    for (const auto& logger : loggers) {
        std::lock_guard lock(logger->mutex);
        if (!logger->lines.empty()) ++loggersWithLines;
        for (const auto& [level, text] : logger->lines) {
            EXPECT_EQ(level, 1) << text;
            ++seen[text];
        }
    }
    // Since each expected line is also checked below, the distinct count matching the total means
    // no line was lost and none was invented.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(written[0] + written[1]));
    for (int writer : {0, 1})
        for (int i = 0; i < written[writer]; ++i) {
            const std::string line = fmt::format("{} line {} of the writer {}", writer, i, writer);
            const auto it = seen.find(line);
            ASSERT_NE(it, seen.end()) << line;
            EXPECT_EQ(it->second, 1) << line;
        }
    // More than one logger received lines, so the swaps really did fall among the writes.
    EXPECT_GT(loggersWithLines, 1u);
}

}  // namespace
}  // namespace nuv

namespace nuv {
namespace {

TEST(MacPostureCheckTable, SystemStateChecksTakeTheirPortsFromTheRegistry) {
    // Each factory builds its check from ports installed in Platform at the moment it is called.
    const NUVPostureCheckFactories factories = macPostureCheckFactories();
    for (const char* type : {"localFirewall", "fullDiskEncryption", "minimumOSVersion"}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(factories.count(type), 1u);
    }
    // A port the host never installed ends the program, loudly.
    Platform::reset();
    // EXPECT_DEATH runs the call in a child process and matches the message the program ends with.
    EXPECT_DEATH(factories.at("localFirewall")(), "used before the program installed it");
    EXPECT_DEATH(factories.at("minimumOSVersion")(), "the port nuv::OperatingSystem is used before");
    EXPECT_DEATH(factories.at("fullDiskEncryption")(), "the port nuv::Folders is used before");

    Platform::setFolders(testing::makeTestFolders("/nowhere"));
    Platform::set<FirewallService>(std::make_shared<FakeFirewallService>());
    // Installed alongside the others; the loop below expects all three factories to build once
    // these ports are present.
    Platform::set<ChildProcesses>(std::make_shared<FakeChildProcesses>());
    Platform::set<OperatingSystem>(std::make_shared<FixedOperatingSystem>("12.8"));
    for (const char* type : {"localFirewall", "fullDiskEncryption", "minimumOSVersion"}) {
        SCOPED_TRACE(type);
        EXPECT_NE(factories.at(type)(), nullptr);
    }
    // The table's required parameters.
    EXPECT_EQ(factories.at("minimumOSVersion")()->requiredParameters(), std::vector<std::string>{"version"});
    EXPECT_TRUE(factories.at("localFirewall")()->requiredParameters().empty());
    // Leaves no ports installed for later tests.
    Platform::reset();
}

}  // namespace
}  // namespace nuv
