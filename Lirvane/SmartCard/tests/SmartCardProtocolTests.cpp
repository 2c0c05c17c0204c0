// The entry and the command protocol: request text to answer bytes and metrics.

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "Lirvane/SmartCard/NuvSmartCardCommand.h"
#include "Lirvane/SmartCard/tests/SmartCardTestSupport.h"

namespace nuv::testing {
namespace {

// Checks the wrapper's whole round trip through SmartCardFixture's run. Request text is decoded
// into a command and run against the fake platform, and the response is written as pretty JSON
// with sorted keys and an escaped solidus. Metrics record decoding exceptions, the readers count
// and each command's outcome with its total time. Malformed requests answer ParsingError,
// unmatched command names answer UnknownCommand, and nesting deeper than 64 levels is refused
// without a long delay. The writer tests call NuvSmartCardUtils::responseToJSON directly.
class SmartCardProtocol : public SmartCardFixture {};

// Builds a listIdentities request whose "extra" member is `depth` nested empty arrays, so the
// document nests depth + 1 levels; nested(63) is 64 deep.
std::string nested(std::size_t depth) {
    return R"({"command":"listIdentities","extra":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST_F(SmartCardProtocol, RequestsGiveTheirAnswersAndMetrics) {
    const std::string decoding = "exception|NuvSmartCardWrapper.executeCommand.JSONDecoding|";
    const std::string parsing = errorAnswer("ParsingError");
    // Anything that is not a JSON object, a command that is not a string, and a signHash missing a
    // field or holding a null one all fail decoding. Non-UTF-8 bytes fail earlier, when converted
    // to data. A string that matches no command, even by letter case only, is UnknownCommand
    // instead. signHash with no tokens answers IdentityNotFound although its 1-byte hash is too
    // short, so the identity is looked up first.
    const struct {
        const char* name;
        std::string request;
        std::string answer;
        std::vector<std::string> metricPrefixes;
    } table[] = {
        {"empty", "", parsing, {decoding}},
        {"not JSON", "listIdentities", parsing, {decoding}},
        {"array", R"(["command"])", parsing, {decoding}},
        {"not UTF-8", "{\"command\":\"list\xff\"}", parsing,
         {"exception|NuvSmartCardWrapper.executeCommand.JSONDataConversion|Context: Failed to convert JSON string "
          "to data, Details: Failed to convert JSON string to data"}},
        {"command a number", R"({"command":5})", parsing, {decoding}},
        {"command null", R"({"command":null})", parsing, {decoding}},
        {"signHash without hashAlgorithm", R"({"command":"signHash","identityID":"a"})", parsing, {decoding}},
        {"signHash with a null hash",
         R"({"command":"signHash","identityID":"a","hashAlgorithm":"SHA256","hash":null})", parsing, {decoding}},
        {"other letter case", R"({"command":"SignHash"})", errorAnswer("UnknownCommand"),
         {"command|UnknownCommand|Error|UnknownCommand"}},
        {"unknown name", R"({"command":"exportKey","hash":[1]})", errorAnswer("UnknownCommand"),
         {"command|UnknownCommand|Error|UnknownCommand"}},
        {"listing ignores signing keys", R"({"command":"listIdentities","hash":5,"identity":{}})",
         "{\n  \"identities\": {}\n}", {"readers|Success|0", "command|ListIdentitiesCommand|Success|"}},
        {"signing with no token", R"({"command":"signHash","identityID":"a;b","hashAlgorithm":"SHA256","hash":"AA=="})",
         errorAnswer("IdentityNotFound"), {"command|SignHashCommand|Error|IdentityNotFound"}},
        {"nested 64 deep", nested(63), "{\n  \"identities\": {}\n}",
         {"readers|Success|0", "command|ListIdentitiesCommand|Success|"}},
        {"nested 65 deep", nested(64), parsing, {decoding + "Context: Error decoding NuvSmartCardCommand from JSON, "}},
        {"nested 40,000 deep", nested(40000), parsing, {decoding}},
    };
    for (const auto& row : table) {
        metrics->records.clear();
        EXPECT_EQ(run(row.request), row.answer) << row.name;
        ASSERT_EQ(metrics->records.size(), row.metricPrefixes.size()) << row.name;
        // Only prefixes are compared, because decoding details carry the JSON library's own
        // message text.
        for (std::size_t i = 0; i < row.metricPrefixes.size(); ++i)
            EXPECT_EQ(metrics->records[i].rfind(row.metricPrefixes[i], 0), 0u)
                << row.name << ": " << metrics->records[i];
    }
}

TEST_F(SmartCardProtocol, DecodingFailureNamesTheReadersDescription) {
    // The request lacks "hash", and the details quote the JSON library's out_of_range exception,
    // which names that key.
    run(R"({"command":"signHash","identityID":"a","hashAlgorithm":"SHA256"})");
    ASSERT_EQ(metrics->records.size(), 1u);
    EXPECT_EQ(metrics->records[0],
              "exception|NuvSmartCardWrapper.executeCommand.JSONDecoding|Context: Error decoding NuvSmartCardCommand "
              "from JSON, Details: Error decoding command: [json.exception.out_of_range.403] key 'hash' not found");
}

TEST_F(SmartCardProtocol, SupportedAlgorithmsIsTheFixedCompactText) {
    const std::string answer = run(R"({"command":"supportedAlgorithms"})");
    // 526 bytes in all: unlike the other answers, this one is compact and keeps its keys in
    // written order, which ordered_json parsing preserves.
    EXPECT_EQ(answer.size(), 526u);
    EXPECT_EQ(answer, std::string(kSupportedAlgorithmsAnswer));
    const auto parsed = nlohmann::ordered_json::parse(answer);
    ASSERT_EQ(parsed["algorithms"].size(), 6u);
    EXPECT_EQ(parsed["algorithms"][3].dump(),
              R"({"hashAlgorithm":"SHA256","encryptionAlgorithm":"ECDSA","OID":"1.2.840.10045.4.3.2"})");
    EXPECT_EQ(metrics->records, std::vector<std::string>{"command|SupportedAlgorithmsCommand|Success|"});
    // Whole milliseconds in decimal.
    ASSERT_EQ(metrics->totalTimes.size(), 1u);
    // The pattern allows no sign, no fraction and no leading zero.
    EXPECT_TRUE(std::regex_match(metrics->totalTimes[0], std::regex("0|[1-9][0-9]*"))) << metrics->totalTimes[0];
}

TEST_F(SmartCardProtocol, TheServersOriginReachesThePlatformServices) {
    // An origin in the request reaches the platform services; without one, the platform receives
    // nullopt, one entry per run.
    run(R"({"command":"listIdentities","origin":"https://app.nuv.example"})");
    run(R"({"command":"listIdentities"})");
    ASSERT_EQ(platform->origins.size(), 2u);
    EXPECT_EQ(platform->origins[0], std::optional<std::string>("https://app.nuv.example"));
    EXPECT_EQ(platform->origins[1], std::nullopt);
}

TEST_F(SmartCardProtocol, A40000DeepBodyIsRefusedQuickly) {
    // A steady clock, so changes to the wall clock cannot distort the measured time.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(nested(40000)), errorAnswer("ParsingError"));
    // Generous: it must not run into the seconds that re-writing such a tree takes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(SmartCardWriter, KeysComeOutSortedAndSolidusEscaped) {
    struct Custom final : Response {
        nlohmann::json toJSON() const override {
            // Keys are inserted out of order on purpose; the writer sorts them at every level,
            // indents by two spaces and writes each '/' as "\/".
            return {{"zeta", "a/b"}, {"alpha", {{"y", "1"}, {"b", "//"}}}};
        }
    };
    EXPECT_EQ(NuvSmartCardUtils::responseToJSON(Custom()),
              "{\n  \"alpha\": {\n    \"b\": \"\\/\\/\",\n    \"y\": \"1\"\n  },\n  \"zeta\": \"a\\/b\"\n}");
    EXPECT_EQ(NuvSmartCardUtils::responseToJSON(ErrorResponse(SmartCardError::invalidHash)), errorAnswer("InvalidHash"));
    EXPECT_EQ(NuvSmartCardUtils::responseToJSON(SignHashResponse("ab/c+==")), "{\n  \"signatureValue\": \"ab\\/c+==\"\n}");
}

TEST(SmartCardWriter, AnAnswerThatCannotBeWrittenIsEmpty) {
    // Text that is not valid UTF-8 cannot be serialized, so the writer answers with an empty
    // string instead of throwing.
    EXPECT_EQ(NuvSmartCardUtils::responseToJSON(SignHashResponse("bad \xff text")), "");
}

}  // namespace
}  // namespace nuv::testing
