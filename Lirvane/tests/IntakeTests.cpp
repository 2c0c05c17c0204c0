// The request intake over the session bus, with the local communication
// server played by a second process (NuvIntakeRequester): the dispatch table,
// the failure table, the reply texts byte for byte, masking in the log, the
// sender check, and requests that arrive while a prompt or alert is open.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Lirvane/DistributedNotifications.h"
#include "Lirvane/Messages.h"
#include "Lirvane/Shell/AlertPresenter.h"
#include "Lirvane/Shell/NUVAlertMessages.h"
#include "Lirvane/SmartCard/testing/FakeSmartCardWrapper.h"
#include "Lirvane/tests/DefaultAppsTree.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "common/NuvToolsMetrics/testing/CapturingMetricsWrapper.h"
#include "logging/LogFacility.h"
#include "logging/NVLog.h"
#include "logging/tests/CapturingSink.h"
#include "platform/Platform.h"
#include "platform/linux/BusNotificationCenter.h"
#include "platform/linux/GioDefaultApplications.h"
#include "platform/linux/QtRunLoop.h"
#include "platform/linux/XdgFolders.h"
#include "platform/testing/FixedOperatingSystem.h"
#include "platform/testing/MemoryPreferences.h"
#include "platform/tests/BusTestSupport.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using json = nlohmann::json;

// Registered with gtest, bustest::QtApplication is set up once before the first test of the binary
// and torn down after the last, around every fixture's run loop and bus center.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new bustest::QtApplication);

// The bus name the requester claims when asServer is true; the intake acts only on requests whose
// sender owns it, as OnlyTheLocalCommunicationServerIsHeard checks.
constexpr const char* kServer = "com.nuv.Nuv-Local-Com-Server";
// The exact text that RecordingLaunchCommand's OK reply reaches the requester as, compared byte
// for byte with its spacing.
const std::string kOkReply =
    R"({ "response_type": "command", "status": "200", "message": "Could decode launch_application." })";

// What happened on the intake's side, in order: handled requests, alerts and
// prompts opening and closing.
using Events = std::vector<std::string>;

// Modal alerts and prompts that stay open for a while, turning the run loop
// meanwhile as a modal window does.
class ModalPresenter final : public AlertPresenter {
public:
    explicit ModalPresenter(Events& events) : events_(events) {}
    // Tests raise this to keep a prompt or alert open while the requester's later steps arrive, so
    // they can see whether those are handled during it.
    std::chrono::milliseconds openFor = 0ms;
    // Contents of plain alerts only; consent prompts show in the events but not here, so this
    // counts runAlert calls alone.
    std::vector<AlertContent> alerts;

    void runAlert(AlertStyle, const AlertContent& content) override {
        alerts.push_back(content);
        stayOpen("alert");
    }
    // Always approves, so a consent prompt never stops the launch; only how long it stays open
    // matters.
    ConsentChoice runConsent(const AlertContent&) override {
        stayOpen("consent");
        return ConsentChoice::Approve;
    }

private:
    // The open and closed events bracket the pump, so any request handled while the window is open
    // would appear between them in the events.
    void stayOpen(const std::string& what) {
        events_.push_back(what + " open");
        bustest::pump(openFor);
        events_.push_back(what + " closed");
    }
    // The fixture declares its events before this presenter, so the events are built first and
    // destroyed last and the reference stays valid.
    Events& events_;
};

// The launch command's first steps: the OK reply, or the error reply for a
// command type it does not know, then the consent prompt when asked for.
class RecordingLaunchCommand final : public LaunchApplicationCommand {
public:
    explicit RecordingLaunchCommand(Events& events) : events_(events) {}
    // One call's arguments, kept so tests can check that the request reached the command unmasked
    // and which open-performance dictionary it was given.
    struct Call {
        json request;
        std::string callbackName;
        OpenPerformanceDictionary openPerformance;
    };
    std::vector<Call> calls;

    void executeLaunchApplicationCommandWithRequestDataDictionary(DistributedNotifications& intake,
                                                                  const json& request,
                                                                  const std::string& callbackName,
                                                                  OpenPerformanceDictionary openPerformance) override {
        events_.push_back("launch " + callbackName);
        calls.push_back({request, callbackName, openPerformance});
        // Compares the JSON value, so a command_type that is a number, or any value but that exact
        // string, counts as unknown.
        const json& type = request["command_type"];
        if (type != "launch_application") {
            // A string type goes into the message as it is and any other value as its JSON dump:
            // open\"it gives Unrecognized command: open"it. with the quote bare. The first launch
            // test expects this call to post the 400 reply and open one alert titled with
            // Messages' unable-to-open-file title rather than the text passed.
            intake.notifyCommandErrorWithMessageAndDisplayDialog(
                "Unrecognized command: " + (type.is_string() ? type.get<std::string>() : type.dump()) + ".",
                callbackName);
            return;
        }
        // The OK reply is posted before the consent prompt opens, so the requester already holds
        // one reply while the prompt is open; the ordering test uses that reply to release its
        // later steps.
        intake.notifyCommandOkWithMessage("Could decode launch_application.", callbackName);
        // A missing require_consent reads as false and opens no prompt.
        if (request.value("require_consent", false))
            intake.alertMessages().displayConsentWindowWithTitle("Allow?", "A page asks to open a file.");
    }

private:
    Events& events_;
};

// One line of the requester's output: the reply name, its message, the kind (text, data or none)
// and whether its sender owned com.Nuv.Nuv-Edit.
struct Reply {
    std::string name, message, kind;
    bool fromNuvEdit = false;
};

class Intake : public ::testing::Test {
protected:
    // The default-applications tree is written once for the whole suite rather than before each
    // test.
    static void SetUpTestSuite() { testing::DefaultAppsTree::write(); }

    void SetUp() override {
        // Every platform service is installed before the intake is constructed at the end of
        // SetUp, and TearDown removes them only after the intake is gone.
        runLoop_ = std::make_shared<QtRunLoop>();
        Platform::setRunLoop(runLoop_);
        Platform::setFolders(std::make_shared<XdgFolders>());
        Platform::setPreferences(std::make_shared<MemoryPreferences>());
        Platform::set<OperatingSystem>(std::make_shared<FixedOperatingSystem>("12"));
        Platform::set<DefaultApplications>(std::make_shared<GioDefaultApplications>());
        Platform::set<AlertPresenter>(presenter_);
        Platform::set<SmartCardCommandPort>(smartCard_);
        // The second argument includes the current test's name, so each test's center gets its own
        // text.
        center_ = std::make_shared<BusNotificationCenter>(
            *runLoop_, std::string("intake-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        Platform::set<DistributedNotificationCenter>(center_);
        // The requester posts to whoever owns com.Nuv.Nuv-Edit, so this center must hold the name
        // before any exchange; failing to claim it stops the test.
        ASSERT_TRUE(center_->claimName("com.Nuv.Nuv-Edit"));
        NuvToolsMetricsImpl::setMetricsWrapper(metrics_);
        // Only this test's sink stays attached, so logTexts sees just the lines written from here
        // on.
        LogFacility::shared().removeAllSinks();
        LogFacility::shared().addSink(sink_);
        NVLog::sharedLog().setGeneralLogLevel(LogLevelDebugEnabled);

        // The smart-card component answers by command: listIdentities with a
        // fixed text, signHash with nothing, supportedAlgorithms by raising.
        smartCard_->answerWith([this](const std::string& text) -> std::string {
            // The fake gets the request text from the intake; its command field picks the answer,
            // and each call is added to the events so ordering tests see when the card was
            // reached.
            const std::string command = json::parse(text).value("command", "");
            events_.push_back("smartcard " + command);
            // An empty answer makes the intake reply with status 400 and NuvSmartCard command
            // execution failed, and open an error alert.
            if (command == "signHash") return "";
            // The exception's text ends up in the 400 reply as Exception executing NuvSmartCard
            // command: token gone.
            if (command == "supportedAlgorithms") throw std::runtime_error("token gone");
            // Any other command, listIdentities included, gets kIdentities, which the intake
            // relays unchanged.
            return kIdentities;
        });
        // The intake is given the recording launch command, so launch requests end up in its calls
        // and events.
        intake_ = std::make_unique<DistributedNotifications>(launch_);
    }

    void TearDown() override {
        // The intake goes first, while the center and Platform services it was built with are
        // still installed; the log is flushed before its sinks are dropped so no late line is
        // lost.
        intake_.reset();
        NuvToolsMetricsImpl::setMetricsWrapper(nullptr);
        LogFacility::shared().flush();
        LogFacility::shared().removeAllSinks();
        center_.reset();
        Platform::reset();
    }

    // Runs the requester over `script` until `expected` replies have come and
    // then none for `settle`, and returns every reply it received.
    std::vector<Reply> exchange(const json& script, std::size_t expected, bool asServer = true,
                                std::chrono::milliseconds settle = 600ms) {
        // XDG_RUNTIME_DIR must be set: the script, the replies and the requester's error output
        // are written there, and each exchange overwrites them.
        const auto folder = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR"));
        const auto scriptFile = folder / "script.json", outFile = folder / "replies.jsonl";
        // The temporary stream is closed at the end of the statement, so the script is complete on
        // disk before the requester starts.
        std::ofstream(scriptFile) << script.dump();
        // An old replies file is removed so that a requester that writes nothing leaves no earlier
        // exchange's replies to be read.
        std::filesystem::remove(outFile);
        std::vector<std::string> arguments{"--script", scriptFile.string(), "--out", outFile.string(), "--settle-ms",
                                           std::to_string(settle.count()), "--expect", std::to_string(expected)};
        // Only with --claim does the requester own kServer; without it, its requests come from a
        // sender the intake does not listen to.
        if (asServer) arguments.insert(arguments.end(), {"--claim", kServer});
        bustest::Child requester(NUV_INTAKE_REQUESTER, arguments, folder / "requester.err");
        // The requester gives up by itself after 30 seconds with status 1, well inside this
        // 60-second wait; any status but 0 fails the test and shows its error output.
        const auto status = requester.waitExit(60s);
        EXPECT_EQ(status, std::optional<int>(0)) << requester.errorOutput();
        bustest::pump(100ms);  // alerts handed to the run loop
        std::vector<Reply> replies;
        std::ifstream in(outFile);
        // One JSON object per line, in the order the replies arrived.
        for (std::string line; std::getline(in, line);) {
            const json reply = json::parse(line);
            replies.push_back({reply["name"], reply["message"], reply["kind"], reply["fromNuvEdit"]});
        }
        return replies;
    }

    std::vector<std::string> metricDetails() const {
        std::vector<std::string> details;
        for (const auto& record : metrics_->records()) {
            // Every metric recorded in these tests must be BadRequest; a record without a detail
            // parameter shows as the empty text.
            EXPECT_EQ(record.name, "BadRequest");
            details.push_back(record.params.count("detail") ? record.params.at("detail") : "");
        }
        return details;
    }

    std::vector<std::string> logTexts() {
        // Flushed first so every line logged so far has reached the capturing sink.
        LogFacility::shared().flush();
        return sink_->texts();
    }
    std::string wholeLog() {
        std::string all;
        for (const auto& line : logTexts()) all += line + "\n";
        return all;
    }

    // Pretty-printed with line breaks and an empty array, so a reply equal to it shows the
    // component's answer was relayed byte for byte.
    static inline const std::string kIdentities = "{\n  \"identities\" : [\n\n  ]\n}\n";

    // Declared before the presenter and launch command, whose initializers bind references to it;
    // members are built in declaration order.
    Events events_;
    std::shared_ptr<QtRunLoop> runLoop_;
    std::shared_ptr<BusNotificationCenter> center_;
    std::shared_ptr<ModalPresenter> presenter_ = std::make_shared<ModalPresenter>(events_);
    std::shared_ptr<testing::FakeSmartCardWrapper> smartCard_ = std::make_shared<testing::FakeSmartCardWrapper>();
    std::shared_ptr<RecordingLaunchCommand> launch_ = std::make_shared<RecordingLaunchCommand>(events_);
    std::shared_ptr<testing::CapturingMetricsWrapper> metrics_ = std::make_shared<testing::CapturingMetricsWrapper>();
    std::shared_ptr<testing::CapturingSink> sink_ = std::make_shared<testing::CapturingSink>();
    // Held by pointer so it can be made after the platform is set up and destroyed first in
    // TearDown.
    std::unique_ptr<DistributedNotifications> intake_;
};

json step(const std::string& callbackName, const json& message) {
    // The message is the request's JSON text, which the requester sends as data by default:
    // step("x", {{"command","a"}}) posts {"command":"a"} with callbackName x.
    return {{"callbackName", callbackName}, {"message", message.dump()}};
}

TEST_F(Intake, LaunchRequestsGoToTheLaunchCommandAndItsRepliesToTheRequesterByteForByte) {
    // Milliseconds since the epoch, taken before the exchange, as the lower bound for the
    // timestamp the intake puts in the open-performance dictionary.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Two launch-type requests: the first carries secrets to be masked in the log, the second an
    // unknown command_type holding a quote, with a smart-card command beside it.
    const auto replies = exchange(json::array({
        step("launch", {{"command_type", "launch_application"}, {"command", "signHash"}, {"file_id", "f1"},
                        {"auth_code", "12345678"}, {"shared_access_code", "abcdefgh"}}),
        step("other", {{"command_type", "open\"it"}, {"command", "listIdentities"}}),
    }), 2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].name, "launch");
    EXPECT_EQ(replies[0].message, kOkReply);
    EXPECT_EQ(replies[0].kind, "text");
    EXPECT_TRUE(replies[0].fromNuvEdit);
    EXPECT_EQ(replies[1].name, "other");
    EXPECT_EQ(replies[1].message,
              R"({ "response_type": "command", "status": "400", "message": "Unrecognized command: open"it." })");

    ASSERT_EQ(launch_->calls.size(), 2u);
    EXPECT_EQ(launch_->calls[0].callbackName, "launch");
    EXPECT_EQ(launch_->calls[0].request["auth_code"], "12345678") << "the command gets the request as received";
    // The dictionary holds initializeMetricsOpenWithPerformanceDictionary's error values plus
    // COMServerProcessTimestamp as an unsigned number no earlier than before.
    const json& performance = launch_->calls[0].openPerformance;
    EXPECT_EQ(performance["result"], "Error");
    EXPECT_EQ(performance["beforeStartDownloadTimestamp"], "0");
    ASSERT_TRUE(performance["COMServerProcessTimestamp"].is_number_unsigned());
    EXPECT_GE(performance["COMServerProcessTimestamp"].get<std::int64_t>(), before);
    EXPECT_THAT(smartCard_->calls(), IsEmpty()) << "command_type decides over command";

    // Only the unknown command_type opens an alert; the OK path opens none.
    ASSERT_EQ(presenter_->alerts.size(), 1u);
    EXPECT_EQ(presenter_->alerts[0].title, Messages::getUnableToOpenFileErrorTitle());
    EXPECT_EQ(presenter_->alerts[0].message, Messages::getFailedToValidateDownload());

    const std::string log = wholeLog();
    // The log prints the request with a space after each colon and masks 12345678 to four stars
    // and its last four characters.
    EXPECT_THAT(log, HasSubstr("\"auth_code\": \"****5678\""));
    EXPECT_THAT(log, HasSubstr("\"shared_access_code\": \"****efgh\""));
    EXPECT_THAT(log, Not(HasSubstr("12345678")));
    EXPECT_THAT(log, Not(HasSubstr("abcdefgh")));
    EXPECT_THAT(logTexts(), Contains("DistributedNotifications processNotification] - Could decode launch_application."));
    EXPECT_THAT(logTexts(), Contains("DistributedNotifications processNotification] - Unrecognized command: open\"it."));
    // Handled requests, even the one answered with an error, record no BadRequest metric.
    EXPECT_THAT(metricDetails(), IsEmpty());
}

TEST_F(Intake, RequestsThatCannotBeServedGetNoReplyAndTheirMetric) {
    // Inside the request object: 64 more levels are one too many, 63 are not.
    const std::string tooDeep = std::string(64, '[') + std::string(64, ']');
    // Counting the enclosing object, tooDeep nests 65 levels and is refused as invalid JSON, while
    // deepest nests 64 and parses, so it reaches the unknown-command check.
    const std::string deepest = std::string(63, '[') + std::string(63, ']');
    // The first seven steps fail parsing and record Invalid JSON; the next three have a missing,
    // empty or numeric callback name and record no metric; then come an unknown request_type,
    // three unknown commands and a request with none of the three keys. Only the last step is
    // served.
    json script = json::array({
        {{"callbackName", "no message"}, {"messageKind", "none"}},
        {{"callbackName", "text message"}, {"messageKind", "text"}, {"message", R"({"command":"listIdentities"})"}},
        {{"callbackName", "not json"}, {"message", R"({"auth_code": "abcd12345678", oops)"}},
        {{"callbackName", "form"}, {"message", "auth_code=abcdefgh1234&x=1"}},
        {{"callbackName", "bytes"}, {"messageHex", "7bff7d"}},
        {{"callbackName", "too deep"}, {"message", R"({"command":"listIdentities","x":)" + tooDeep + "}"}},
        {{"callbackName", "array"}, {"message", "[1]"}},
        {{"message", R"({"command":"listIdentities"})"}},
        {{"callbackName", ""}, {"message", R"({"command":"listIdentities"})"}},
        {{"callbackNumber", 7}, {"message", R"({"command":"listIdentities"})"}},
        step("unknown request", {{"request_type", "get_something"}, {"command", "listIdentities"}}),
        step("letter case", {{"command", "SignHash"}}),
        step("number command", {{"command", 5}}),
        {{"callbackName", "deep enough"}, {"message", R"({"command":"nope","x":)" + deepest + "}"}},
        step("nothing", {{"file_id", "1"}, {"auth_code", "x"}}),
        step("still here", {{"command", "listIdentities"}}),
    });
    // One reply is expected, yet the requester still waits for 600 ms of quiet, so a stray reply
    // to an earlier step would show up.
    const auto replies = exchange(script, 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].name, "still here") << "a failed request leaves the intake ready for the next";
    EXPECT_EQ(replies[0].message, kIdentities);
    EXPECT_THAT(launch_->calls, IsEmpty());
    // Several failed steps name listIdentities, yet the card is reached only for the last one.
    EXPECT_EQ(smartCard_->calls().size(), 1u);
    EXPECT_THAT(presenter_->alerts, IsEmpty());

    // The metrics follow the script's order, the seven parse failures first.
    const std::string invalid = "Mandatory empty field: Invalid JSON";
    EXPECT_THAT(metricDetails(),
                ElementsAre(invalid, invalid, invalid, invalid, invalid, invalid, invalid,
                            "Mandatory empty field: Unrecognized request", "Mandatory empty field: Unrecognized command",
                            "Mandatory empty field: Unrecognized command", "Mandatory empty field: Unrecognized command",
                            "Mandatory empty field: No Command, Command_type or Request_type"));

    const auto lines = logTexts();
    const std::string prefix = "[DistributedNotifications processNotification] - ";
    // The unparsable text is still masked in the log: the twelve characters of abcd12345678 become
    // eight stars and 5678.
    EXPECT_THAT(lines, Contains(prefix + "*** received message from local webserver: {\"auth_code\": "
                                         "\"********5678\", oops ***"));
    // The form text auth_code=abcdefgh1234&x=1 cannot be masked, so only its length, 26 bytes, is
    // logged; the step with no message logs (null).
    EXPECT_THAT(lines, Contains(prefix + "*** received message from local webserver: (26 bytes, not shown) ***"));
    EXPECT_THAT(lines, Contains(prefix + "*** received message from local webserver: (null) ***"));
    // One abort line per parse failure, seven in all, and one callback-name line for each missing,
    // empty or numeric name.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), prefix + "aborting processing of notification"), 7);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), prefix + "callback name no good, aborting"), 3);
    EXPECT_THAT(lines, Contains(prefix + "unrecognized request: get_something"));
    EXPECT_THAT(lines, Contains(prefix + "unrecognized command: SignHash"));
    EXPECT_THAT(lines, Contains(prefix + "unrecognized command: 5"));
    EXPECT_THAT(lines, Contains(prefix + "no command, command_type or request_type present!"));
    // Neither secret appears anywhere in the log.
    EXPECT_THAT(wholeLog(), Not(HasSubstr("abcdefgh1234")));
    EXPECT_THAT(wholeLog(), Not(HasSubstr("abcd12345678")));
}

TEST_F(Intake, SmartCardRequestsGetTheComponentsAnswerUnchangedOrAnErrorWithTheDialog) {
    // Extra fields and an auth_code, to show that the component receives the whole request with
    // its secrets unmasked.
    const json list = {{"command", "listIdentities"}, {"extra", {1, "two"}}, {"auth_code", "kept whole"}};
    const auto replies = exchange(json::array({
        step("list", list),
        step("sign", {{"command", "signHash"}}),
        step("algorithms", {{"command", "supportedAlgorithms"}}),
    }), 3);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].message, kIdentities) << "byte for byte, line breaks included";
    // An empty answer and a thrown one both become 400 replies in the usual command shape.
    EXPECT_EQ(replies[1].message,
              R"({ "response_type": "command", "status": "400", "message": "NuvSmartCard command execution failed" })");
    EXPECT_EQ(replies[2].message, R"({ "response_type": "command", "status": "400", "message": )"
                                  R"("Exception executing NuvSmartCard command: token gone" })");
    for (const auto& reply : replies) EXPECT_TRUE(reply.fromNuvEdit);

    const auto calls = smartCard_->calls();
    ASSERT_EQ(calls.size(), 3u);
    // The card gets the whole request as pretty-printed JSON, on the thread that runs the test.
    EXPECT_EQ(json::parse(calls[0].request), list) << "the whole request, as received";
    EXPECT_NE(calls[0].request.find('\n'), std::string::npos) << "pretty-printed";
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id()) << "on the main thread";
    // One error alert for each of the two failed commands; the served list opens none.
    EXPECT_EQ(presenter_->alerts.size(), 2u);
    EXPECT_THAT(logTexts(), Contains("[DistributedNotifications executeNuvSmartCardCommandWithRequestDataDictionary] - "
                                     "Exception executing NuvSmartCard command: token gone"));
    EXPECT_THAT(metricDetails(), IsEmpty());
}

TEST_F(Intake, OnlyTheLocalCommunicationServerIsHeard) {
    // Without --claim the requester does not own kServer. Expecting no reply, it waits for 1500 ms
    // of quiet, so a late reply would still be caught.
    const auto replies = exchange(json::array({step("impostor", {{"command", "listIdentities"}})}), 0,
                                  /*asServer=*/false, 1500ms);
    EXPECT_THAT(replies, IsEmpty());
    // Now as the server: a post with a different object text gets no reply, and only the request
    // with the default object is served.
    const auto fromServer = exchange(json::array({
        {{"callbackName", "other object"}, {"object", "com.nuv.elsewhere"}, {"message", R"({"command":"listIdentities"})"}},
        step("server", {{"command", "listIdentities"}}),
    }), 1);
    ASSERT_EQ(fromServer.size(), 1u);
    EXPECT_EQ(fromServer[0].name, "server");
    EXPECT_EQ(smartCard_->calls().size(), 1u);
    EXPECT_THAT(wholeLog(), HasSubstr("which does not own com.nuv.Nuv-Local-Com-Server"));
    // Ignored senders and objects record no BadRequest metric.
    EXPECT_THAT(metricDetails(), IsEmpty());
}

TEST_F(Intake, DefaultApplicationRepliesForOneExtensionAndForAList) {
    // A discarded value marks a request with no extension key at all.
    const auto ask = [](const std::string& name, const json& extension) {
        json request = {{"request_type", "get_default_application"}};
        if (!extension.is_discarded()) request["extension"] = extension;
        return step(name, request);
    };
    // Seven lookups: one extension, a list, an empty list, then a number, an object, no key and a
    // name with a quote.
    const auto replies = exchange(json::array({
        ask("one", "pdf"),
        ask("list", json::array({"js", "txt", "Exe", ".exe", "", 5, "qqzz", "SH", "desktop", "kdelnk", "xdgapp",
                                 "py3", "docx", "json", "html", "key", "pm"})),
        ask("empty list", json::array()),
        ask("number", 5),
        ask("object", json::object()),
        ask("missing", json(json::value_t::discarded)),
        ask("quote", "a\"b"),
    }), 7);
    ASSERT_EQ(replies.size(), 7u);
    const std::string head = R"({ "response_type": "request", "default_application_name": )";
    // A single extension comes back as a one-member object under default_application_name, with
    // response_type request and no status.
    EXPECT_EQ(replies[0].message, head + R"({ "pdf": "Nuv PDF Viewer" } })");
    // A refused content type gets the empty name under any of its extensions,
    // and with a leading dot, which the lookup drops. A name that several
    // patterns match is named by its best type, and refused when any of its
    // types is (pm: Perl, or a Pagemaker document).
    EXPECT_EQ(replies[1].message, head + R"([ { "js": "" }, { "txt": "Nuv Text Editor" }, { "Exe": "" }, )"
                                         R"({ ".exe": "" }, { "": "" }, { "qqzz": "" }, )"
                                         R"({ "SH": "" }, { "desktop": "" }, { "kdelnk": "" }, { "xdgapp": "" }, )"
                                         R"({ "py3": "" }, { "docx": "Nuv Office" }, { "json": "Nuv Web" }, )"
                                         R"({ "html": "Nuv Web" }, { "key": "Nuv Slides" }, { "pm": "" }  ] })");
    // An empty list still gets the list shape, with two spaces between its brackets.
    EXPECT_EQ(replies[2].message, head + "[  ] }");
    // A number, an object or no extension all get the empty text, which is posted as text rather
    // than left out.
    for (int i : {3, 4, 5}) {
        EXPECT_EQ(replies[static_cast<std::size_t>(i)].message, "") << replies[static_cast<std::size_t>(i)].name;
        EXPECT_EQ(replies[static_cast<std::size_t>(i)].kind, "text") << "the empty text is still posted";
    }
    // The extension goes into the key unescaped, as the command replies place their messages.
    EXPECT_EQ(replies[6].message, head + R"({ "a"b": "" } })");
    const auto lines = logTexts();
    EXPECT_THAT(lines, Contains("[DistributedNotifications findAppNameForExtension] - Extension SH is a forbidden "
                                "file type"));
    EXPECT_THAT(lines, Contains("[DistributedNotifications findAppNameForExtension] - Extension xdgapp is a "
                                "forbidden file type"));
    EXPECT_THAT(lines, Contains("[DistributedNotifications processNotification] - found app: Nuv PDF Viewer for "
                                "filetype: pdf"));
    // The number 5 in the list is skipped with this line, which is why the reply has sixteen
    // entries for seventeen values.
    EXPECT_THAT(lines, Contains("[DistributedNotifications processNotification] - extension value no good, skipping"));
    EXPECT_THAT(lines, Contains("[DistributedNotifications processNotification] - no app for filetype: qqzz"));
    EXPECT_THAT(metricDetails(), IsEmpty());
}

TEST_F(Intake, RequestsThatArriveWhileAPromptOrAlertIsOpenAreHandledAfterItInOrder) {
    // Each prompt or alert stays open for 1.5 seconds, long enough for the later steps to be
    // posted while it is open.
    presenter_->openFor = 1500ms;
    auto later = [](const std::string& name, const std::string& command) {
        json s = step(name, {{"command", command}});
        // Posted only once the first reply has come; for the launch request that reply precedes
        // its consent prompt.
        s["afterReplies"] = 1;
        return s;
    };
    const auto replies = exchange(json::array({
        step("launch", {{"command_type", "launch_application"}, {"require_consent", true}}),
        later("second", "listIdentities"),
        later("third", "listIdentities"),
    }), 3);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].name, "launch");
    EXPECT_EQ(replies[1].name, "second");
    EXPECT_EQ(replies[2].name, "third");
    // Both smart-card requests were posted once the OK reply came, while the prompt was open, yet
    // the events show them handled only after it closed, in the order sent.
    EXPECT_THAT(events_, ElementsAre("launch launch", "consent open", "consent closed", "smartcard listIdentities",
                                     "smartcard listIdentities"));

    // The events are cleared so the second run's order is checked on its own.
    events_.clear();
    const auto afterAlert = exchange(json::array({
        step("failing", {{"command", "signHash"}}),
        later("fourth", "listIdentities"),
        later("fifth", "listIdentities"),
    }), 3);
    ASSERT_EQ(afterAlert.size(), 3u);
    EXPECT_EQ(afterAlert[1].name, "fourth");
    EXPECT_EQ(afterAlert[2].name, "fifth");
    EXPECT_THAT(events_, ElementsAre("smartcard signHash", "alert open", "alert closed", "smartcard listIdentities",
                                     "smartcard listIdentities"));
}

}  // namespace
}  // namespace nuv
