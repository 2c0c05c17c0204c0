/*
 * Signs a small fake application bundle with a test certificate chain and checks the verifier
 * against it. Signer builds a root, a marked intermediate and a team leaf, then writes the root as
 * the anchor and the key, leaf and intermediate as PEM files. The fixture writes the bundle in
 * SetUp, and sign hands it to OpenSslCodeSigning::signBundle. validate runs createStaticCode, then
 * createRequirement when text is given, then checkValidity. The tests cover a good signature,
 * changes after signing, trust and leaf rules, requirement clauses, paths and flags, and the
 * command-line tool run through popen.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/CodeSigning.h"
#include "platform/linux/OpenSslCodeSigning.h"
#include "platform/testing/TestCertificateAuthority.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using testing::CertificateOptions;
using testing::TestCertificateAuthority;
using testing::TestIdentity;

// These are the marker OIDs the updater requirement asks for on certificate 1 and on the leaf.
// Signer puts the first in the intermediate and, by default, the second in the leaf.
constexpr const char* kIntermediateMarker = "1.2.840.113635.100.6.2.6";
constexpr const char* kLeafMarker = "1.2.840.113635.100.6.1.13";
constexpr const char* kTeam = "T4KQ9WZR2J";
constexpr const char* kIdentifier = "com.nuv.Nuv-Edit-Installer";

// Builds the same five-clause text that CodeRequirementTests compiles. The team and identifier can
// be replaced, so one clause at a time can be made to fail.
std::string updaterRequirement(const std::string& team = kTeam, const std::string& identifier = kIdentifier) {
    return std::string("anchor apple generic and certificate 1[field.") + kIntermediateMarker +
           "] and certificate leaf[field." + kLeafMarker + "] and certificate leaf[subject.OU]=" + team +
           " and identifier \"" + identifier + "\"";
}

void writeFile(const fs::path& path, const std::string& text) {
    // Parent folders are made first, so a nested bundle path can be written in one call; an
    // existing file is truncated and rewritten.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A deployment's authority: root, an intermediate with its marker, and a
// code-signing leaf of the team with its marker.
struct Signer {
    // Holds the root. Each Signer makes its own authority, so two Signers trust different anchors.
    TestCertificateAuthority authority;
    TestIdentity intermediate;
    TestIdentity leaf;
    fs::path folder;

    // Issues the chain and writes anchor.pem (the root), leaf.key, leaf.pem and chain.pem (the
    // intermediate alone). The folder is created here, so any fresh path will do.
    explicit Signer(const fs::path& where, CertificateOptions leafOptions = leafDefaults())
        : folder(where) {
        CertificateOptions middle;
        middle.commonName = "Nuv Test Developer Intermediate";
        middle.certificateAuthority = true;
        middle.markerOids = {kIntermediateMarker};
        // Issued by the root and marked as a certificate authority, so it can in turn issue the
        // leaf.
        intermediate = authority.issue(middle);
        leaf = TestCertificateAuthority::issue(intermediate, leafOptions);
        fs::create_directories(folder);
        authority.root().writeCertificate(anchor());
        leaf.writeKey(folder / "leaf.key");
        leaf.writeCertificate(folder / "leaf.pem");
        intermediate.writeCertificate(folder / "chain.pem");
    }
    // This leaf meets the updater requirement: it has code-signing usage, the team as
    // organizational unit and the leaf marker. Tests change one field of it to make a bad leaf.
    static CertificateOptions leafDefaults() {
        CertificateOptions leaf;
        leaf.commonName = "Nuv Test Application";
        leaf.organizationalUnit = kTeam;
        leaf.codeSigning = true;
        leaf.markerOids = {kLeafMarker};
        return leaf;
    }
    fs::path anchor() const { return folder / "anchor.pem"; }
    // The three paths come in the order key, certificate, chain, matching the files the
    // constructor wrote.
    OpenSslCodeSigning::SigningIdentity identity() const {
        return {folder / "leaf.key", folder / "leaf.pem", folder / "chain.pem"};
    }
};

class CodeSigningTest : public ::testing::Test {
protected:
    // Rewrites the whole bundle with fixed contents. EveryChangeAfterSigningIsFound calls it again
    // for each case to restore whatever the previous case changed.
    void SetUp() override {
        bundle_ = temp_.path() / "Nuv Tools Installer.app";
        writeFile(bundle_ / "Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>com.nuv.Nuv-Edit-Installer</string>"
                  "<key>CFBundleExecutable</key><string>Nuv Tools Installer</string>"
                  "<key>CFBundleShortVersionString</key><string>5.0</string></dict></plist>\n");
        // Named as CFBundleExecutable in the Info.plist, so the verifier can map this file back to
        // its bundle.
        writeFile(bundle_ / "Contents/MacOS/Nuv Tools Installer", "#!/bin/sh\nexit 0\n");
        writeFile(bundle_ / "Contents/Resources/a.txt", "alpha");
        // The empty file lets a case check that zero-length files are sealed as well.
        writeFile(bundle_ / "Contents/Resources/empty", "");
        // A 300000-byte file two folders down makes the seal walk subfolders and hash a file
        // larger than the others.
        writeFile(bundle_ / "Contents/Resources/deep/er/z.bin", std::string(300000, 'z'));
    }

    // With an empty identifier, the tests expect the signature to carry the Info.plist's
    // CFBundleIdentifier, as the designated requirement check shows. A failed ASSERT returns from
    // this helper only, so the calling test goes on.
    void sign(const Signer& signer, const std::string& identifier = "") {
        Error error;
        ASSERT_TRUE(OpenSslCodeSigning::signBundle(bundle_, signer.identity(), identifier, &error)) << error.message;
    }

    // The result of validating the bundle under `anchor`, and the error.
    bool validate(const fs::path& anchor, const std::string& requirementText, Error& error) {
        OpenSslCodeSigning verifier(anchor);
        // Reset so that the error read after this call comes from this call alone.
        error = {};
        const auto code = verifier.createStaticCode(bundle_, 0, &error);
        if (!code) return false;
        std::optional<CodeRequirement> requirement;
        // Empty text means no requirement. checkValidity then gets a null pointer and checks only
        // the signature and trust.
        if (!requirementText.empty()) {
            requirement = verifier.createRequirement(requirementText, 0, &error);
            if (!requirement) return false;
        }
        return verifier.checkValidity(*code, 0, requirement ? &*requirement : nullptr, &error);
    }

    testing::TemporaryDirectory temp_;
    fs::path bundle_;
};

TEST_F(CodeSigningTest, SignedBundleIsValidAndMeetsTheUpdaterRequirement) {
    // The keys also go under temp_, beside the bundle, so TemporaryDirectory removes both.
    Signer signer(temp_.path() / "keys");
    sign(signer);
    Error error;
    EXPECT_TRUE(validate(signer.anchor(), "", error)) << error.message;
    EXPECT_TRUE(validate(signer.anchor(), updaterRequirement(), error)) << error.message;
    // The root comes from the anchor file, not from the signature, yet its subject can still be
    // required.
    EXPECT_TRUE(validate(signer.anchor(), "certificate root[subject.CN] = \"Nuv Test Root CA\"", error))
        << error.message;

    OpenSslCodeSigning verifier(signer.anchor());
    const auto code = verifier.createStaticCode(bundle_, 0, &error);
    ASSERT_TRUE(code);
    // The designated requirement is rebuilt from the signed identifier and the leaf's team, and a
    // bundle must meet its own.
    const auto designated = verifier.copyDesignatedRequirement(*code, 0, &error);
    ASSERT_TRUE(designated) << error.message;
    EXPECT_EQ(designated->text, designatedRequirementText(kIdentifier, kTeam));
    EXPECT_TRUE(verifier.checkValidity(*code, 0, &*designated, &error)) << error.message;

    // The certificates as stored, the signing one first.
    const auto stored = verifier.certificates(*code, &error);
    ASSERT_TRUE(stored);
    // Only the leaf and the intermediate are stored; the root is supplied by the anchor.
    ASSERT_EQ(stored->size(), 2u);
    const auto* der = reinterpret_cast<const unsigned char*>((*stored)[0].data());
    // d2i_X509 reads one DER certificate and moves der past it. The comparison then proves that
    // slot 0 is the signing leaf.
    X509* first = d2i_X509(nullptr, &der, static_cast<long>((*stored)[0].size()));
    ASSERT_TRUE(first);
    EXPECT_EQ(X509_cmp(first, signer.leaf.certificate.get()), 0);
    X509_free(first);

    // The seal lists every file but the signature's own two.
    std::ifstream resources(bundle_ / "Contents/_CodeSignature/CodeResources");
    const std::string seal((std::istreambuf_iterator<char>(resources)), {});
    EXPECT_NE(seal.find("<key>Contents/Resources/deep/er/z.bin</key>"), std::string::npos);
    EXPECT_NE(seal.find("<key>Contents/Info.plist</key>"), std::string::npos);
    // The signature's own files are left out of the seal, so writing them after sealing cannot
    // break it.
    EXPECT_EQ(seal.find("<key>Contents/_CodeSignature/CodeSignature</key>"), std::string::npos);
    // The identifier is also written into CodeResources in plist form, with a tab before its
    // string.
    EXPECT_NE(seal.find("<key>identifier</key>\n\t<string>com.nuv.Nuv-Edit-Installer</string>"), std::string::npos)
        << seal;

    // Signing again replaces the signature and stays valid.
    sign(signer);
    EXPECT_TRUE(validate(signer.anchor(), updaterRequirement(), error)) << error.message;
}

// One change made after signing, the status validation must return, and a text the message must
// contain.
struct Tamper {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::int64_t status;
    const char* mentions;
};

TEST_F(CodeSigningTest, EveryChangeAfterSigningIsFound) {
    Signer signer(temp_.path() / "keys");
    // Each case starts from a freshly signed bundle. The status separates changed resources
    // (errSecCSBadResource), a broken signature (errSecCSSignatureFailed) and a missing signature
    // (errSecCSUnsigned).
    const Tamper cases[] = {
        {"file altered", [](const fs::path& b) { writeFile(b / "Contents/Resources/a.txt", "alpha!"); },
         errSecCSBadResource, "Contents/Resources/a.txt"},
        {"empty file filled", [](const fs::path& b) { writeFile(b / "Contents/Resources/empty", "x"); },
         errSecCSBadResource, "Contents/Resources/empty"},
        {"file added", [](const fs::path& b) { writeFile(b / "Contents/Resources/b.txt", "new"); },
         errSecCSBadResource, "added: Contents/Resources/b.txt"},
        {"file added to the signature folder",
         [](const fs::path& b) { writeFile(b / "Contents/_CodeSignature/extra", "x"); }, errSecCSBadResource,
         "added: Contents/_CodeSignature/extra"},
        {"file removed", [](const fs::path& b) { fs::remove(b / "Contents/Resources/deep/er/z.bin"); },
         errSecCSBadResource, "missing: Contents/Resources/deep/er/z.bin"},
        {"first difference named",
         [](const fs::path& b) {
             // zz is written first, yet the message must name Info.plist, the path that sorts
             // before it.
             writeFile(b / "Contents/Resources/zz", "late");
             writeFile(b / "Contents/Info.plist", "early");
         },
         errSecCSBadResource, "Contents/Info.plist"},
        {"link added",
         [](const fs::path& b) { fs::create_symlink("/etc/passwd", b / "Contents/Resources/link"); },
         errSecCSBadResource, "symbolic link is in the bundle: Contents/Resources/link"},
        {"file swapped for a link",
         [](const fs::path& b) {
             fs::remove(b / "Contents/Resources/a.txt");
             // A link put in place of a sealed file is reported under that file's path.
             fs::create_symlink("../Info.plist", b / "Contents/Resources/a.txt");
         },
         errSecCSBadResource, "Contents/Resources/a.txt"},
        {"fifo added", [](const fs::path& b) { ::mkfifo((b / "Contents/fifo").c_str(), 0600); },
         errSecCSBadResource, "special file"},
        {"CodeResources altered",
         [](const fs::path& b) {
             std::fstream f(b / "Contents/_CodeSignature/CodeResources", std::ios::in | std::ios::out);
             // Overwrites one byte inside CodeResources. The seal is covered by the signature, so
             // this shows as a signature failure, not as a resource change.
             f.seekp(60);
             f.put('#');
         },
         errSecCSSignatureFailed, "does not match"},
        {"CodeSignature truncated",
         [](const fs::path& b) { fs::resize_file(b / "Contents/_CodeSignature/CodeSignature", 100); },
         errSecCSSignatureFailed, "CMS"},
        {"CodeSignature removed", [](const fs::path& b) { fs::remove(b / "Contents/_CodeSignature/CodeSignature"); },
         errSecCSUnsigned, "not signed"},
        {"CodeSignature a link",
         [](const fs::path& b) {
             // A signature moved elsewhere and linked back counts as absent, because a link is not
             // read as the signature.
             fs::rename(b / "Contents/_CodeSignature/CodeSignature", b / "Contents/sig");
             fs::create_symlink("../sig", b / "Contents/_CodeSignature/CodeSignature");
         },
         errSecCSUnsigned, "not signed"},
    };
    for (const auto& c : cases) {
        // temp_ and bundle_ keep their paths, so SetUp restores every file it writes. The removals
        // below clear what a case added, which SetUp would leave in place.
        SetUp();
        // The previous signature goes as well, so each case signs from scratch.
        fs::remove_all(bundle_ / "Contents/_CodeSignature");
        fs::remove(bundle_ / "Contents/Resources/b.txt");
        fs::remove(bundle_ / "Contents/Resources/zz");
        fs::remove(bundle_ / "Contents/Resources/link");
        fs::remove(bundle_ / "Contents/fifo");
        fs::remove(bundle_ / "Contents/sig");
        sign(signer);
        Error error;
        // The bundle must be valid before the change, or a failure below would prove nothing.
        ASSERT_TRUE(validate(signer.anchor(), "", error)) << c.name << ": " << error.message;
        c.change(bundle_);
        EXPECT_FALSE(validate(signer.anchor(), "", error)) << c.name;
        EXPECT_EQ(error.domain, "NSOSStatusErrorDomain") << c.name;
        EXPECT_EQ(error.code, c.status) << c.name << ": " << error.message;
        EXPECT_NE(error.message.find(c.mentions), std::string::npos) << c.name << ": " << error.message;
        // The link case leaves a.txt as a link to Info.plist. Without this removal, the next SetUp
        // would write "alpha" through that link into Info.plist.
        fs::remove(bundle_ / "Contents/Resources/a.txt");
    }
}

TEST_F(CodeSigningTest, TrustComesOnlyFromTheAnchorAndACodeSigningLeaf) {
    Signer signer(temp_.path() / "keys");
    sign(signer);
    Error error;
    // Another authority's anchor.
    Signer other(temp_.path() / "other");
    // A chain ending at another root fails trust even though the signature bytes are intact.
    EXPECT_FALSE(validate(other.anchor(), "", error));
    EXPECT_EQ(error.code, errSecCSSignatureFailed);
    EXPECT_NE(error.message.find("not trusted"), std::string::npos) << error.message;
    // The intermediate as anchor is not the chain's end: no partial chains.
    EXPECT_FALSE(validate(signer.folder / "chain.pem", "", error));
    // Trusting only the intermediate gives the same status as a foreign anchor.
    EXPECT_EQ(error.code, errSecCSSignatureFailed);
    // No anchor, or one that is not a certificate: a clear error.
    EXPECT_FALSE(validate("", "", error));
    EXPECT_EQ(error.code, errSecCSSignatureFailed);
    // An empty path is taken as no anchor and gets this fixed text.
    EXPECT_EQ(error.message, "no code-signing anchor is configured");
    writeFile(temp_.path() / "junk.pem", "not a certificate");
    // A file that is not PEM fails with a message saying so.
    EXPECT_FALSE(validate(temp_.path() / "junk.pem", "", error));
    EXPECT_NE(error.message.find("is not a PEM certificate"), std::string::npos) << error.message;

    struct LeafCase {
        const char* name;
        std::function<void(CertificateOptions&)> change;
        const char* mentions;
    } leaves[] = {
        {"no code-signing usage", [](CertificateOptions& o) { o.codeSigning = false; }, "not for code signing"},
        {"server usage only",
         [](CertificateOptions& o) {
             o.codeSigning = false;
             o.serverAuthentication = true;
         },
         "not for code signing"},
        {"expired", [](CertificateOptions& o) { o.notAfter = std::chrono::seconds(-60); }, "expired"},
        {"not yet valid", [](CertificateOptions& o) { o.notBefore = std::chrono::seconds(3600); }, "not yet valid"},
    };
    // Each case changes one field of a good leaf and gets its own Signer, in a folder named after
    // the case, so the keys and anchors of different cases never mix.
    for (const auto& c : leaves) {
        auto options = Signer::leafDefaults();
        c.change(options);
        Signer odd(temp_.path() / c.name, options);
        sign(odd);
        // Every leaf fault is a signature failure; only the message tells which fault it was.
        EXPECT_FALSE(validate(odd.anchor(), "", error)) << c.name;
        EXPECT_EQ(error.code, errSecCSSignatureFailed) << c.name;
        EXPECT_NE(error.message.find(c.mentions), std::string::npos) << c.name << ": " << error.message;
    }
}

TEST_F(CodeSigningTest, EachRequirementClauseIsChecked) {
    Signer signer(temp_.path() / "keys");
    sign(signer);
    Error error;
    // Each text misses the good signature on one point: another team, another identifier, a marker
    // the intermediate lacks, the intermediate's marker asked of the leaf, a slot past the chain,
    // a root name that is only a prefix, the team in lower case, or an attribute the leaf does not
    // have.
    const std::string failing[] = {
        updaterRequirement("ABCDEFGHIJ"),
        updaterRequirement(kTeam, "com.nuv.Other"),
        "certificate 1[field.1.2.3.4]",
        "certificate leaf[field." + std::string(kIntermediateMarker) + "]",
        "certificate 3[field." + std::string(kIntermediateMarker) + "]",
        "certificate root[subject.CN] = \"Nuv Test\"",
        "certificate leaf[subject.OU] = t4kq9wzr2j",
        "certificate leaf[subject.XYZ] = x",
    };
    for (const auto& text : failing) {
        EXPECT_FALSE(validate(signer.anchor(), text, error)) << text;
        // A requirement that compiles but is not met gives errSecCSReqFailed. Text that does not
        // compile gives errSecCSReqInvalid instead.
        EXPECT_EQ(error.code, errSecCSReqFailed) << text << ": " << error.message;
    }
    // A leaf without its marker, or of another team, or signed under another identifier.
    auto unmarked = Signer::leafDefaults();
    // Without markers the leaf is still a valid code-signing leaf. So only the requirement fails,
    // and the message names the missing OID.
    unmarked.markerOids.clear();
    Signer plain(temp_.path() / "plain", unmarked);
    sign(plain);
    EXPECT_FALSE(validate(plain.anchor(), updaterRequirement(), error));
    EXPECT_EQ(error.code, errSecCSReqFailed);
    EXPECT_NE(error.message.find(kLeafMarker), std::string::npos) << error.message;
    // Re-signing under another identifier keeps the chain valid but breaks the identifier clause.
    sign(signer, "com.nuv.Something-Else");
    EXPECT_FALSE(validate(signer.anchor(), updaterRequirement(), error));
    EXPECT_EQ(error.code, errSecCSReqFailed);
    EXPECT_NE(error.message.find("identifier"), std::string::npos) << error.message;
}

TEST_F(CodeSigningTest, StaticCodeOfPathsAndFlags) {
    Signer signer(temp_.path() / "keys");
    sign(signer);
    OpenSslCodeSigning verifier(signer.anchor());
    Error error;
    // A missing path, a link to the bundle and an unknown flag value are all refused when the
    // static code is created.
    EXPECT_FALSE(verifier.createStaticCode(temp_.path() / "missing.app", 0, &error));
    EXPECT_EQ(error.code, errSecCSStaticCodeNotFound);
    fs::create_symlink(bundle_, temp_.path() / "link.app");
    EXPECT_FALSE(verifier.createStaticCode(temp_.path() / "link.app", 0, &error));
    EXPECT_EQ(error.code, errSecCSStaticCodeNotFound);
    EXPECT_FALSE(verifier.createStaticCode(bundle_, 1, &error));
    EXPECT_EQ(error.code, errSecCSInvalidFlags);

    // The main executable stands for its bundle; another file has no signature.
    const auto executable = verifier.createStaticCode(bundle_ / "Contents/MacOS/Nuv Tools Installer", 0, &error);
    ASSERT_TRUE(executable);
    // The static code of the main executable points at the bundle itself.
    EXPECT_EQ(executable->path, bundle_);
    EXPECT_TRUE(verifier.checkValidity(*executable, 0, nullptr, &error)) << error.message;
    // Any existing file gives a static code; only checkValidity finds that it has no signature.
    const auto other = verifier.createStaticCode(bundle_ / "Contents/Resources/a.txt", 0, &error);
    ASSERT_TRUE(other);
    EXPECT_FALSE(verifier.checkValidity(*other, 0, nullptr, &error));
    EXPECT_EQ(error.code, errSecCSUnsigned);
    EXPECT_FALSE(verifier.checkValidity(*executable, 4, nullptr, &error));
    EXPECT_EQ(error.code, errSecCSInvalidFlags);

    // An unsigned bundle.
    fs::remove_all(bundle_ / "Contents/_CodeSignature");
    // The executable's static code still exists once the signature is gone, so both the check and
    // certificates report errSecCSUnsigned.
    EXPECT_FALSE(verifier.checkValidity(*executable, 0, nullptr, &error));
    EXPECT_EQ(error.code, errSecCSUnsigned);
    EXPECT_FALSE(verifier.certificates(*executable, &error));
    EXPECT_EQ(error.code, errSecCSUnsigned);
}

// Runs the signing tool; its exit status and standard error.
std::pair<int, std::string> runTool(const std::vector<std::string>& arguments) {
    // NUV_CODESIGN_TOOL is a string literal joined to the quotes at compile time. Each argument is
    // put in single quotes, so paths with spaces, such as the bundle's, stay one word.
    std::string command = "'" NUV_CODESIGN_TOOL "'";
    for (const auto& a : arguments) command += " '" + a + "'";
    // Standard error is merged into the pipe, so the returned text holds the tool's messages.
    command += " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    // pclose returns the shell's wait status, which is decoded below to an exit code, or -1 when
    // it did not exit normally.
    const int status = pipe ? ::pclose(pipe) : -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST_F(CodeSigningTest, SigningToolSignsAndVerifies) {
    Signer signer(temp_.path() / "keys");
    const auto k = signer.folder;
    auto [signed_, signOutput] = runTool({"sign", "--key", (k / "leaf.key").string(), "--cert",
                                          (k / "leaf.pem").string(), "--chain", (k / "chain.pem").string(),
                                          bundle_.string()});
    EXPECT_EQ(signed_, 0) << signOutput;
    auto [valid, validOutput] =
        runTool({"verify", "--anchor", signer.anchor().string(), "--requirement", updaterRequirement(), bundle_.string()});
    EXPECT_EQ(valid, 0) << validOutput;
    // A passing verification prints nothing.
    EXPECT_EQ(validOutput, "");

    writeFile(bundle_ / "Contents/Resources/a.txt", "changed");
    auto [invalid, invalidOutput] = runTool({"verify", "--anchor", signer.anchor().string(), bundle_.string()});
    EXPECT_EQ(invalid, 1);
    // A failed check exits 1 and prints one line: the tool name, the message and a status number
    // in brackets.
    EXPECT_EQ(invalidOutput, "nuv-codesign: a sealed file was modified: Contents/Resources/a.txt (-67054)\n");

    // A bundle holding a link is refused, and so is a command line not understood.
    fs::create_symlink("/etc/hosts", bundle_ / "Contents/Resources/hosts");
    auto [refused, refusedOutput] = runTool({"sign", "--key", (k / "leaf.key").string(), "--cert",
                                             (k / "leaf.pem").string(), bundle_.string()});
    EXPECT_EQ(refused, 1);
    EXPECT_NE(refusedOutput.find("symbolic link"), std::string::npos) << refusedOutput;
    // Exit status 2 marks a command line that was not understood: verify without an anchor, an
    // option without its value, or an unknown command.
    EXPECT_EQ(runTool({"verify", bundle_.string()}).first, 2);
    EXPECT_EQ(runTool({"sign", "--key"}).first, 2);
    EXPECT_EQ(runTool({"frobnicate"}).first, 2);
    // A key that is not the certificate's.
    Signer other(temp_.path() / "other");
    // The link is removed so the next signing can fail only on the key.
    fs::remove(bundle_ / "Contents/Resources/hosts");
    // Another Signer's key paired with this leaf's certificate must be refused.
    auto [mismatch, mismatchOutput] = runTool({"sign", "--key", (other.folder / "leaf.key").string(), "--cert",
                                               (k / "leaf.pem").string(), bundle_.string()});
    EXPECT_EQ(mismatch, 1);
    EXPECT_NE(mismatchOutput.find("does not belong"), std::string::npos) << mismatchOutput;
}

}  // namespace
}  // namespace nuv
