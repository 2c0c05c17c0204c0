/*
 * Checks the compiler that turns requirement text into a list of clauses. A text it accepts keeps
 * its source string and yields one typed clause per part, with a certificate slot, a key and a
 * value where the clause has them. Any text outside that grammar yields no requirement and an
 * error. designatedRequirementText is checked as one more producer of accepted text.
 */
#include <gtest/gtest.h>

#include "platform/CodeSigning.h"

namespace nuv {
namespace {

using Kind = CodeRequirementClause::Kind;

TEST(CodeRequirementTests, CompilesTheUpdaterTextUnchanged) {
    const std::string text =
        "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] and certificate "
        "leaf[field.1.2.840.113635.100.6.1.13] and certificate leaf[subject.OU]=T4KQ9WZR2J and "
        "identifier \"com.nuv.Nuv-Edit-Installer\"";
    Error error;
    const auto requirement = compileCodeRequirement(text, &error);
    ASSERT_TRUE(requirement) << error.message;
    // Five parts joined by "and" give five clauses, kept in source order.
    ASSERT_EQ(requirement->clauses.size(), 5u);
    EXPECT_EQ(requirement->text, text);
    EXPECT_EQ(requirement->clauses[0].kind, Kind::Anchor);
    EXPECT_EQ(requirement->clauses[1].kind, Kind::CertificateExtension);
    EXPECT_EQ(requirement->clauses[1].certificate, 1);
    EXPECT_EQ(requirement->clauses[1].key, "1.2.840.113635.100.6.2.6");
    // "leaf" maps to slot 0, and a written number stands for itself, as clause 1 shows with 1.
    EXPECT_EQ(requirement->clauses[2].certificate, 0);
    EXPECT_EQ(requirement->clauses[3].kind, Kind::CertificateSubject);
    EXPECT_EQ(requirement->clauses[3].key, "OU");
    EXPECT_EQ(requirement->clauses[3].value, "T4KQ9WZR2J");
    EXPECT_EQ(requirement->clauses[4].kind, Kind::Identifier);
    EXPECT_EQ(requirement->clauses[4].value, "com.nuv.Nuv-Edit-Installer");
}

TEST(CodeRequirementTests, AcceptsQuotedAndBareValuesAndRootSlot) {
    const std::string good[] = {
        "identifier com.nuv.x",
        "identifier = \"com.nuv.x\"",
        "certificate root[subject.CN] = \"Nuv Test Root CA\"",
        "certificate 2[field.1.2.3]",
        "identifier \"a \\\"quoted\\\" one\"",
        designatedRequirementText("com.nuv.x", "T4KQ9WZR2J"),
    };
    // A null error pointer is allowed when only the result is looked at.
    for (const auto& text : good) EXPECT_TRUE(compileCodeRequirement(text, nullptr)) << text;
    // Backslash escapes inside quotes are removed, so the value holds plain quote marks.
    EXPECT_EQ(compileCodeRequirement("identifier \"a \\\"quoted\\\" one\"", nullptr)->clauses[0].value,
              "a \"quoted\" one");
    // "root" maps to slot -1, although a written -1 is refused further down.
    EXPECT_EQ(compileCodeRequirement("certificate root[subject.CN] = x", nullptr)->clauses[0].certificate, -1);
    // The designated text puts spaces around "=" and quotes both values, and still compiles like
    // any other accepted text.
    EXPECT_EQ(designatedRequirementText("com.nuv.x", "T4KQ9WZR2J"),
              "identifier \"com.nuv.x\" and anchor apple generic and certificate leaf[subject.OU] = \"T4KQ9WZR2J\"");
}

TEST(CodeRequirementTests, AnythingElseFailsToCompile) {
    // Only "and" joins clauses. Or, negation, brackets, empty values, issuer fields, "exists",
    // unknown words and out-of-range slot numbers are refused, and so is empty or blank text.
    const char* bad[] = {
        "",
        "   ",
        "anchor apple",
        "anchor apple generic and",
        "anchor apple generic or identifier x",
        "anchor apple generic identifier x",
        "!anchor apple generic",
        "(anchor apple generic)",
        "anchor trusted",
        "identifier",
        "identifier \"\"",
        "identifier \"unterminated",
        "certificate leaf[subject.OU]",
        "certificate leaf[subject.OU] =",
        "certificate leaf[field.1.2.840",
        "certificate leaf[field.]",
        "certificate leaf[field.1..2]",
        "certificate leaf[field.abc]",
        "certificate leaf[subject.O-U] = x",
        "certificate leaf[issuer.CN] = x",
        "certificate leaf[field.1.2.3] exists",
        "certificate -1[field.1.2.3]",
        "certificate 1234[field.1.2.3]",
        "certificate[field.1.2.3]",
        "cert leaf[field.1.2.3]",
        "info[CFBundleVersion] = 1",
        "entitlement[\"x\"] exists",
        "identifier x and and identifier y",
    };
    for (const char* text : bad) {
        Error error;
        EXPECT_FALSE(compileCodeRequirement(text, &error)) << text;
        // Every refusal reports this same domain and code, whatever the cause.
        EXPECT_EQ(error.domain, "NSOSStatusErrorDomain") << text;
        EXPECT_EQ(error.code, errSecCSReqInvalid) << text;
    }
}

}  // namespace
}  // namespace nuv
