/*
 * Checks how request texts are masked for the log and how the intake's fixed reply texts are
 * built. maskedRawRequestText scans a raw text for the secret keys' quoted values and returns an
 * empty optional when the text cannot be read that way. loggableRawRequestText shows the masked
 * text or, failing that, only the byte count. Parsed requests have the same keys masked at the top
 * level, and the reply builders place their arguments between fixed JSON fragments.
 */
#include <gtest/gtest.h>

#include <string>

#include "Lirvane/DistributedNotifications.h"
#include "Lirvane/IntakeLogMasking.h"

namespace nuv {
namespace {

TEST(IntakeLogMasking, RawTextsMaskEveryQuotedValueOfTheFourKeys) {
    struct Case {
        std::string raw;
        std::optional<std::string> logged;
    } cases[] = {
        {R"({"auth_code": "abcd1234", "file_id": "42", oops)", R"({"auth_code": "****1234", "file_id": "42", oops)"},
        {R"({"eauth_code":"x1234","auth_token" :	"zz","shared_access_code":"s\"cret9876")",
         R"({"eauth_code":"*1234","auth_token" :	"zz","shared_access_code":"******9876")"},
        {R"({"auth_code": "")", R"({"auth_code": "")"},
        {R"({"auth_code": "\u00e9\u00e9\u00e9\u00e9\u00e9x")", "{\"auth_code\": \"**\xC3\xA9\xC3\xA9\xC3\xA9x\""},
        {"no keys at all {", "no keys at all {"},
        {"", ""},
        // Texts that cannot be read that way show nothing but their length.
        {"auth_code=abcdefgh1234&file_id=1", std::nullopt},
        {R"({"auth_code": abcdefgh1234})", std::nullopt},
        {R"({"auth_code": "abcdefgh1234)", std::nullopt},
        {R"({"auth_code" "abcdefgh1234"})", std::nullopt},
        {R"({"x": "\"auth_code\": \"abcdefgh1234\""})", std::nullopt},
        {R"({"auth_code": "bad\escape1234"})", std::nullopt},
        {"{\"a\": \"\xFF\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(maskedRawRequestText(c.raw), c.logged) << c.raw;
        // The fallback is the raw byte count: auth_code=abcdefgh1234&file_id=1 is 32 bytes, so it
        // logs as (32 bytes, not shown).
        EXPECT_EQ(loggableRawRequestText(c.raw),
                  c.logged.value_or("(" + std::to_string(c.raw.size()) + " bytes, not shown)"));
    }
}

// The message is placed between the quotes without escaping, so a quote in it stays bare, as in
// a"b.
TEST(IntakeReplies, CommandRepliesAreFilledInAsTheyAre) {
    EXPECT_EQ(DistributedNotifications::createCommandOkResponse("Could decode launch_application."),
              R"({ "response_type": "command", "status": "200", "message": "Could decode launch_application." })");
    EXPECT_EQ(DistributedNotifications::createCommandErrorResponse(R"(Unrecognized command: a"b.)"),
              R"({ "response_type": "command", "status": "400", "message": "Unrecognized command: a"b." })");
    EXPECT_EQ(DistributedNotifications::createResponseWithResponseType("x", "y", ""),
              R"({ "response_type": "x", "status": "y", "message": "" })");
}

TEST(IntakeReplies, ThePrintableRequestMasksTheFourKeysAtTheTopLevel) {
    const auto request = nlohmann::json::parse(
        R"({"auth_code":"12345678","shared_access_code":"abcdefgh","eauth_code":"abc","auth_token":7,"file_id":"12345678","nested":{"auth_code":"kept"}})");
    const auto printed = nlohmann::json::parse(DistributedNotifications::printableRequestDataFromDict(request));
    EXPECT_EQ(printed["auth_code"], "****5678");
    EXPECT_EQ(printed["shared_access_code"], "****efgh");
    EXPECT_EQ(printed["eauth_code"], "abc") << "four characters or fewer stay";
    EXPECT_EQ(printed["auth_token"], 7) << "values that are not text stay";
    EXPECT_EQ(printed["file_id"], "12345678");
    EXPECT_NE(DistributedNotifications::printableRequestDataFromDict(request).find('\n'), std::string::npos)
        << "pretty-printed";
}

TEST(IntakeReplies, OpenPerformanceDictionaryStartsAsAnError) {
    EXPECT_EQ(DistributedNotifications::initializeMetricsOpenWithPerformanceDictionary(),
              nlohmann::json::parse(R"({"result":"Error","resultDetails":"","beforeStartDownloadTimestamp":"0","user_id":""})"));
}

}  // namespace
}  // namespace nuv
