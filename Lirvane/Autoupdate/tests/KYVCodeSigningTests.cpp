/*
 * Tests the code-signing wrappers against FakeCodeSigning registered as the platform's CodeSigning
 * port. The fixture resets the platform before and after each test, so the fake from SetUp is the
 * only port a test sees. The tests check that failures carry the status code and a description
 * naming the path or requirement text. They also check that validation passes back the check's own
 * error and records each requirement text it was given. Without any registered port, a bundle with
 * an empty signature folder is reported as unsigned.
 */
#include <gtest/gtest.h>

#include "Lirvane/Autoupdate/KYVSecRequirement.h"
#include "Lirvane/Autoupdate/KYVSecStaticCode.h"
#include "Lirvane/Autoupdate/NSError+KYVUtils.h"
#include "platform/Platform.h"
#include "platform/testing/FakeCodeSigning.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

class KYVTest : public ::testing::Test {
protected:
    // Resetting first keeps ports registered by an earlier test out of this one; the fake is then
    // the CodeSigning port every KYV call uses.
    void SetUp() override {
        Platform::reset();
        fake_ = std::make_shared<testing::FakeCodeSigning>();
        Platform::set<CodeSigning>(fake_);
    }
    void TearDown() override { Platform::reset(); }
    std::shared_ptr<testing::FakeCodeSigning> fake_;
};

// The localized description from the error's info, or an empty text when the key is missing or not
// a string.
std::string description(const Error& error) {
    const auto* value = plist::find(error.userInfo, kLocalizedDescriptionKey);
    return value && value->string() ? *value->string() : std::string();
}

TEST_F(KYVTest, FailuresCarryTheStatusAndTheirDescription) {
    fake_->failStaticCode(codeSigningError(errSecCSStaticCodeNotFound, "no code"));
    Error error;
    EXPECT_FALSE(KYVSecStaticCode::staticCodeWithURL("/nowhere/X.app", 0, &error));
    EXPECT_EQ(error.domain, "NSOSStatusErrorDomain");
    EXPECT_EQ(error.code, errSecCSStaticCodeNotFound);
    EXPECT_EQ(description(error), "Could not create static code for /nowhere/X.app");
    // The info holds just one entry, the description.
    EXPECT_EQ(error.userInfo.size(), 1u);

    error = {};
    EXPECT_FALSE(KYVSecRequirement::requirementWithString("anchor apple", &error));
    EXPECT_EQ(error.code, errSecCSReqInvalid);
    EXPECT_EQ(description(error), "Could not create requirement for anchor apple");
    // Reporting is optional: a null error pointer still gives a failed result.
    EXPECT_FALSE(KYVSecRequirement::requirementWithString("anchor apple", nullptr));
}

TEST_F(KYVTest, ValidationHandsBackTheChecksOwnError) {
    Error error;
    auto code = KYVSecStaticCode::staticCodeWithURL("/some/X.app", 0, &error);
    ASSERT_TRUE(code);
    auto requirement = KYVSecRequirement::requirementWithString("identifier x", &error);
    ASSERT_TRUE(requirement);
    // Passes because no failure has been scripted on the fake yet.
    EXPECT_TRUE(code->validateWithFlags(0, &*requirement, &error));
    fake_->failValidity(codeSigningError(errSecCSReqFailed, "the code does not satisfy its requirement"));
    EXPECT_FALSE(code->validateWithFlags(0, &*requirement, &error));
    EXPECT_EQ(error.code, errSecCSReqFailed);
    EXPECT_EQ(error.message, "the code does not satisfy its requirement");
    // The scripted failure stays in effect, and a call with no requirement records an empty
    // requirement text.
    EXPECT_FALSE(code->validateWithFlags(0, nullptr, nullptr));
    // Every validation, passing or failing, records the requirement text it was given, in call
    // order.
    EXPECT_EQ(fake_->validatedRequirements(), (std::vector<std::string>{"identifier x", "identifier x", ""}));
    EXPECT_TRUE(KYVSecRequirement::requirementWithStaticCode(*code, &error));
}

TEST_F(KYVTest, CreateErrorNeedsAnOutParameter) {
    // Without an out-parameter createError returns false.
    EXPECT_FALSE(KYVUtils::createError(nullptr, "D", 3, {}));
    Error error;
    EXPECT_TRUE(KYVUtils::createError(&error, "D", 3, {{kLocalizedDescriptionKey, "text"}}));
    EXPECT_EQ(error.domain, "D");
    EXPECT_EQ(error.code, 3);
    // The message is taken from the description in the info.
    EXPECT_EQ(error.message, "text");
}

TEST(KYVDefaultVerifierTest, WithoutARegisteredPortTheOpenSslVerifierAnswers) {
    // No fake is registered here, so the platform's default verifier checks the bundle.
    Platform::reset();
    testing::TemporaryDirectory folder("nuv-kyv");
    // An empty _CodeSignature folder is enough to create static code, but validation then fails
    // with errSecCSUnsigned.
    std::filesystem::create_directories(folder.path() / "A.app/Contents/_CodeSignature");
    Error error;
    auto code = KYVSecStaticCode::staticCodeWithURL(folder.path() / "A.app", 0, &error);
    ASSERT_TRUE(code) << error.message;
    EXPECT_FALSE(code->validateWithFlags(0, nullptr, &error));
    EXPECT_EQ(error.code, errSecCSUnsigned);
}

}  // namespace
}  // namespace nuv
