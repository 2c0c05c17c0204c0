// The domain check: realm output and SSSD configurations, the wildcard
// matcher, and an unreadable configuration read by an unprivileged child.

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "nuv-device-trust/Classes/Mac/DomainSources.h"
#include "nuv-device-trust/Classes/Mac/DomainWildcard.h"
#include "nuv-device-trust/Classes/Mac/NUVDomainCheck.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckError.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckRunner.h"
#include "platform/testing/FakeChildProcesses.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// realm list output for a joined machine: an entry line, then indented fields including
// configured: kerberos-member and the domain name.
constexpr const char* kJoined = R"(ad.example.com
  type: kerberos
  realm-name: AD.EXAMPLE.COM
  domain-name: ad.example.com
  configured: kerberos-member
  server-software: active-directory
  client-software: sssd
)";

// Two enabled domains; only corp uses the ad provider, and its ad_domain is reported with its case
// kept.
constexpr const char* kSssd = R"(# written by hand
[sssd]
services = nss, pam
domains = LOCAL, corp

[domain/LOCAL]
id_provider = files

[domain/corp]
id_provider = ad
ad_domain = Corp.Example.ORG
)";

// A star matches any run, including none, letters compare without case, and the match is not
// anchored at the end, so a trailing ".evil.net" still matches.
TEST(DomainWildcard, MatchTable) {
    const struct {
        const char* wildcard;
        const char* domain;
        bool matches;
    } cases[] = {
        {"*.example.com", "ad.example.com", true},
        {"*.example.com", "ad.example.com.evil.net", true},  // not anchored, as the pattern always was
        {"*.example.com", "example.com", false},
        {"example.com", "AD.EXAMPLE.COM", true},
        {"EXAMPLE.com", "ad.example.org", false},
        {"a*d.*e.c*m", "ad.example.com", true},
        {"ex.mple.com", "example.com", false},  // "." is itself
        {"Bücher.de", "BÜCHER.DE", true},
        {"straße.de", "STRASSE.DE", true},  // case folding
        {"", "anything", true},
        {"**", "x", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(domainWildcardMatches(c.wildcard, c.domain), c.matches) << c.wildcard << " / " << c.domain;
    for (const char* usable : {"*.example.com", "Bücher.de", "a_b-c", "日本.jp"}) EXPECT_TRUE(isUsableDomainWildcard(usable)) << usable;
    // Rejected: a blank, the pattern characters ?, + and [ ], a backslash, and a byte that is not
    // valid UTF-8.
    for (const char* skipped : {"a b", "a?b", "a+b", "[ab]", "a\\b", "\xff"}) EXPECT_FALSE(isUsableDomainWildcard(skipped)) << skipped;
    // Each star becomes ".*" and each dot is escaped with a backslash, giving a regular expression
    // for "*.a.b".
    EXPECT_EQ(domainWildcardPattern("*.a.b"), ".*\\.a\\.b");
    // Many stars over a long near-miss end at once (no backtracking).
    std::string domain(200000, 'a');
    std::string wildcard;
    for (int i = 0; i < 200; ++i) wildcard += "a*";
    // The domain holds no 'b', so the answer must be false; what the test really measures is that
    // it comes back quickly.
    EXPECT_FALSE(domainWildcardMatches(wildcard + "b", domain));
}

TEST(DomainSources, RealmListAndSssdConfiguration) {
    EXPECT_EQ(domainFromRealmList(kJoined), "ad.example.com");
    EXPECT_EQ(domainFromRealmList("x.example.com\n  configured: no\n  domain-name: x.example.com\n"), std::nullopt);
    // Entries not configured are skipped: the first one says no, and the joined one after it is
    // reported.
    EXPECT_EQ(domainFromRealmList(std::string("x\n  configured: no\n") + kJoined), "ad.example.com");
    EXPECT_EQ(domainFromRealmList(""), std::nullopt);
    EXPECT_EQ(domainFromSssdConfiguration(kSssd), "Corp.Example.ORG");
    // Without ad_domain the section name is used, and id_provider is compared without case; an
    // ldap provider or a section missing from [sssd] domains gives nothing.
    EXPECT_EQ(domainFromSssdConfiguration("[sssd]\ndomains = ipa1\n[domain/ipa1]\nid_provider = IPA\n"), "ipa1");
    EXPECT_EQ(domainFromSssdConfiguration("[sssd]\ndomains = l\n[domain/l]\nid_provider = ldap\n"), std::nullopt);
    EXPECT_EQ(domainFromSssdConfiguration("[domain/corp]\nid_provider = ad\n"), std::nullopt);  // not enabled
}

class DomainCheck : public ::testing::Test {
protected:
    // Each test gets its own root, named by process id and test name, with folders open to all
    // (0755) so an unprivileged child can reach sssd.conf.
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("nuv-dt-domain-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root_ / "etc/sssd");
        fs::permissions(root_, fs::perms(0755));
        fs::permissions(root_ / "etc", fs::perms(0755));
        fs::permissions(root_ / "etc/sssd", fs::perms(0755));
        realm_ = root_ / "realm";
        // The realm file must exist and be executable: removing it is how the table tests realmd
        // not being installed, while the output each run sees comes from children_.
        std::ofstream(realm_) << "#!/bin/sh\n";
        fs::permissions(realm_, fs::perms(0755));
    }
    void TearDown() override { fs::remove_all(root_); }

    void realmAnswers(ChildOutput output) { children_->answer(realm_.string(), std::move(output)); }
    void writeSssd(const std::string& text, fs::perms mode = fs::perms(0644)) {
        std::ofstream(root_ / "etc/sssd/sssd.conf") << text;
        fs::permissions(root_ / "etc/sssd/sssd.conf", mode);
    }

    // Two identical entries in one document must give identical entries in the answer; with the
    // request count checked in the table, this shows the realm result is shared within a document.
    Json run(const Json& names = Json::array({"*.example.com", "*.example.org"})) {
        NUVPostureCheckRunner runner("mac", {{"joinedToDomain", std::make_shared<NUVDomainCheck>(children_, root_, realm_)}},
                                     nullptr);
        const Json document = {{"mac", Json::array({{{"type", "joinedToDomain"}, {"names", names}},
                                                    {{"type", "joinedToDomain"}, {"names", names}}})}};
        const Json answer = Json::parse(runner.runPostureCheckFromDocument(document.dump()));
        EXPECT_EQ(answer["checks"][0], answer["checks"][1]);
        return answer["checks"][0];
    }

    fs::path root_, realm_;
    // Read when run builds its check, so replacing it gives each case a fresh fake with no
    // recorded requests.
    std::shared_ptr<FakeChildProcesses> children_ = std::make_shared<FakeChildProcesses>();
};

TEST_F(DomainCheck, SourcesTable) {
    // A timed-out realm killed by signal 15; the expected error reports the signal as the status
    // code.
    ChildOutput slow = FakeChildProcesses::exited(-1);
    slow.exitStatus = -1;
    slow.signal = 15;
    slow.timedOut = true;
    const std::string failing = "Task " + fs::path(root_ / "realm").string() + " exited with status code 1.";
    const struct {
        const char* name;
        std::optional<ChildOutput> realm;  // none: realmd not installed
        std::optional<std::string> sssd;
        std::optional<bool> pass;
        std::string error;
    } cases[] = {
        {"joined", FakeChildProcesses::exited(0, kJoined), std::nullopt, true, ""},
        {"not configured", FakeChildProcesses::exited(0, "x\n  configured: no\n  domain-name: ad.example.com\n"),
         std::nullopt, false, ""},
        {"realm fails", FakeChildProcesses::exited(1, "", "realm: no such realm"), std::nullopt, std::nullopt, failing},
        {"realm too slow", slow, std::nullopt, std::nullopt,
         "Task " + realm_.string() + " exited with status code 15."},
        {"realm fails, sssd answers", FakeChildProcesses::exited(1), std::string(kSssd), true, ""},
        {"no realmd, sssd", std::nullopt, std::string(kSssd), true, ""},
        {"no realmd, sssd not joined", std::nullopt, std::string("[sssd]\ndomains = l\n"), false, ""},
        {"nothing at all", std::nullopt, std::nullopt, false, ""},
    };
    for (const auto& c : cases) {
        // Every case starts from scratch: a new fake, no sssd.conf unless the case gives one, and
        // a realm file only when the case has realm output.
        children_ = std::make_shared<FakeChildProcesses>();
        std::error_code ec;
        fs::remove(root_ / "etc/sssd/sssd.conf", ec);
        if (c.sssd) writeSssd(*c.sssd);
        if (c.realm) realmAnswers(*c.realm);
        else fs::remove(realm_, ec);
        const Json entry = run();
        if (c.pass) {
            // The default is the opposite of the expected value, so a missing "pass" fails the
            // expectation.
            EXPECT_EQ(entry.value("pass", !*c.pass), *c.pass) << c.name << ": " << entry.dump();
        } else {
            // Cases with no expected pass must carry exactly this error text.
            EXPECT_EQ(entry.value("error", ""), c.error) << c.name << ": " << entry.dump();
        }
        // The realm tool ran at most once for the document's two entries.
        EXPECT_LE(children_->requests().size(), 1u) << c.name;
        if (!c.realm) {
            // Puts the removed realm file back so the next case starts with realmd present.
            std::ofstream(realm_) << "#!/bin/sh\n";
            fs::permissions(realm_, fs::perms(0755));
        }
    }
}

TEST_F(DomainCheck, RealmRunsWithListAndNamesOfWrongKindsFail) {
    realmAnswers(FakeChildProcesses::exited(0, kJoined));
    // The number 7 and the unusable "a b" are passed over and "*.example.com" matches; names given
    // as a bare string instead of a list fail the check.
    EXPECT_EQ(run(Json::array({7, "a b", "*.example.com"})).value("pass", false), true);
    EXPECT_EQ(run("*.example.com").value("pass", true), false);
    const auto requests = children_->requests();
    ASSERT_FALSE(requests.empty());
    // realm was run with the single argument list.
    EXPECT_EQ(requests[0].arguments, std::vector<std::string>{"list"});
}

// What the check says of an unreadable configuration, or "" when it says
// what it should.
std::string unreadableFindings(const fs::path& root) {
    // The realm path does not exist, so only sssd.conf can answer; a true return means a domain
    // was found, which must not happen when the file cannot be read.
    NUVDomainCheck check(std::make_shared<FakeChildProcesses>(), root, "/nonexistent/realm");
    Error error;
    if (check.computerDomainError(&error)) return "a domain was found\n";
    const std::string expected =
        "Error launching task " + (root / "etc/sssd/sssd.conf").string() + ": Permission denied";
    return postureCheckErrorText(error) == expected ? "" : "error: " + postureCheckErrorText(error) + "\n";
}

TEST_F(DomainCheck, UnreadableConfigurationIsUnknown) {
    writeSssd(kSssd, fs::perms(0600));
    fs::remove(realm_);
    // Not root: removing every permission bit makes the file unreadable to this process.
    if (::geteuid() != 0) {
        // Not the administrator: the file is unreadable to this process itself.
        fs::permissions(root_ / "etc/sssd/sssd.conf", fs::perms::none);
        EXPECT_EQ(unreadableFindings(root_), "");
        return;
    }
    // As root (CI) every file is readable: a forked child drops to nobody
    // first, as setpriv would (no exec, so the build folder need not be open
    // to nobody).
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipeFds[0]);
        std::string findings;
        // Groups and group ids are dropped before the user id, since after setresuid to nobody the
        // process could no longer change them; the geteuid check confirms the drop took effect.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0 || ::geteuid() != 65534)
            findings = "could not drop to nobody\n";
        else
            findings = unreadableFindings(root_);
        (void)!::write(pipeFds[1], findings.data(), findings.size());
        ::_exit(findings.empty() ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string findings;
    char buffer[512];
    // Reads until end of file, which comes once the child exits, since the parent has already
    // closed its own write end.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) findings.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child's exit status and its text must both show no finding; the text names what went
    // wrong.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << findings;
    EXPECT_EQ(findings, "");
}

}  // namespace
}  // namespace nuv
