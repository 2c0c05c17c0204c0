/*
 * Tests a preference store that keeps each domain in plist files, the UserDefaults reader over it,
 * and an in-memory store. Each FilePreferencesTest makes its own temporary root and an XdgFolders
 * whose environment lookup points the home and config folders into that root, so every store made
 * by makeStore reads and writes the same files there. The file tests cover where each scope's file
 * lives and its mode, round trips of every value kind, the search order of reads, seeing another
 * store's writes, broken files, refused domain names, and locking between threads and forked
 * processes. The UserDefaults and MemoryPreferences tests touch no files.
 */
#include "platform/Preferences.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/Bundle.h"
#include "platform/Error.h"
#include "platform/Platform.h"
#include "platform/linux/FilePreferences.h"
#include "platform/linux/XdgFolders.h"
#include "platform/testing/MemoryPreferences.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using plist::Value;
using User = PreferenceUser;
using Host = PreferenceHost;

// Domain used by most tests; the file names in the expected paths are this string with ".plist",
// or with the host name and ".plist" for current-host scopes.
constexpr char kDomain[] = "com.nuv.tests";

// A user and host pairing with a label; the label is also the stored value, so a searching read
// shows which scope answered.
struct Scope {
    User user;
    Host host;
    const char* name;
};
// In the order a searching read visits them.
constexpr Scope kScopes[] = {
    {User::Current, Host::Current, "current user, current host"},
    {User::Current, Host::Any, "current user, any host"},
    {User::Any, Host::Current, "any user, current host"},
    {User::Any, Host::Any, "any user, any host"},
};

class FilePreferencesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place and returns null on failure, so after the
        // assert the pattern names the folder it created.
        std::string pattern = (fs::temp_directory_path() / "nuv-prefs.XXXXXX").string();
        ASSERT_TRUE(mkdtemp(pattern.data()));
        root_ = pattern;
        const fs::path root = root_;
        // The lookup replaces the process environment: names it does not list read as unset, and
        // the config search list puts the temporary etc/xdg ahead of /etc/xdg, which is why the
        // any-user files in EachScopeHasItsOwnFile land under the root.
        folders_ = std::make_shared<XdgFolders>(
            [root](const std::string& name) -> std::optional<std::string> {
                if (name == "HOME") return (root / "home").string();
                if (name == "XDG_CONFIG_HOME") return (root / "config").string();
                if (name == "XDG_CONFIG_DIRS") return (root / "etc/xdg").string() + ":/etc/xdg";
                return std::nullopt;
            });
        // Made last because the store keeps folders_, which must already point into the root.
        store_ = makeStore();
    }
    // Removes the whole root, including lock files left beside the plists.
    void TearDown() override { fs::remove_all(root_); }

    // Another store on the same files, standing in for another process.
    std::unique_ptr<FilePreferences> makeStore() const {
        // Every store gets the same host name, which appears in the ByHost file names the tests
        // expect.
        return std::make_unique<FilePreferences>(folders_, "machine1");
    }

    fs::path root_;
    std::shared_ptr<XdgFolders> folders_;
    std::unique_ptr<FilePreferences> store_;
};

TEST_F(FilePreferencesTest, EachScopeHasItsOwnFile) {
    // Expected files in kScopes order: current-host scopes go into a ByHost folder with the host
    // in the name, current-user scopes under the config home, any-user scopes under the first
    // config dir.
    const fs::path expected[] = {
        root_ / "config/Nuv/Preferences/ByHost/com.nuv.tests.machine1.plist",
        root_ / "config/Nuv/Preferences/com.nuv.tests.plist",
        root_ / "etc/xdg/Nuv/Preferences/ByHost/com.nuv.tests.machine1.plist",
        root_ / "etc/xdg/Nuv/Preferences/com.nuv.tests.plist",
    };
    // Sets umask 022 so the runner's umask cannot change the modes checked below; the destructor
    // restores it even when an ASSERT returns early.
    struct Umask {
        mode_t previous = ::umask(022);
        ~Umask() { ::umask(previous); }
    } umask;
    for (std::size_t i = 0; i < std::size(kScopes); ++i) {
        const Scope& s = kScopes[i];
        SCOPED_TRACE(s.name);
        EXPECT_EQ(store_->fileFor(kDomain, s.user, s.host), expected[i]);
        Error error;
        ASSERT_TRUE(store_->setValue("k", Value(s.name), kDomain, s.user, s.host, &error))
            << error.description();
        EXPECT_EQ(plist::readFile(expected[i]), Value(plist::Dictionary{{"k", s.name}}));
        struct stat st {};
        ASSERT_EQ(::stat(expected[i].c_str(), &st), 0);
        // Files of the current user are private to the owner; any-user files can be read by
        // others.
        EXPECT_EQ(st.st_mode & 0777, s.user == User::Current ? 0600u : 0644u);
    }
    // A new store can only answer from the files, so this checks each scope's value went to disk.
    const auto fresh = makeStore();
    for (const Scope& s : kScopes)
        EXPECT_EQ(fresh->copyValue("k", kDomain, s.user, s.host), Value(s.name));
}

TEST_F(FilePreferencesTest, EveryKindRoundTripsThroughTheFile) {
    // One entry of each kind, with text needing XML escapes and non-ASCII letters, and a leap-day
    // date.
    const plist::Dictionary values{
        {"text", "<&> Grüße"},
        {"integer", -42},
        {"real", 0.1},
        {"boolean", true},
        {"date", plist::Date(std::chrono::sys_days(std::chrono::year(2024) / 2 / 29))},
        {"data", plist::Data{0, 255}},
        {"array", plist::Array{1, "two"}},
        {"dictionary", plist::Dictionary{{"nested", plist::Array{}}}},
    };
    for (const auto& [key, value] : values)
        ASSERT_TRUE(store_->setValue(key, value, kDomain, User::Current, Host::Any));
    const auto fresh = makeStore();
    // Comparing the whole domain also shows that nothing beyond these keys was written.
    EXPECT_EQ(fresh->copyDomain(kDomain, User::Current, Host::Any), values);
    for (const auto& [key, value] : values)
        EXPECT_EQ(fresh->copyValue(key, kDomain, User::Current, Host::Any), value) << key;
}

// Bit i of mask means scope i holds the key, and the expected answer is the lowest set bit's
// scope. Example: mask 6 writes scopes 1 and 2, so the read must give "current user, any host";
// mask 0 writes nothing and expects no value.
TEST_F(FilePreferencesTest, SearchingReadTakesTheFirstScopeThatHoldsTheKey) {
    // Every combination of scopes holding the key, each in a domain of its own.
    for (unsigned mask = 0; mask < 16; ++mask) {
        // A domain per mask keeps values from earlier masks out of this one's read.
        const std::string domain = "com.nuv.order" + std::to_string(mask);
        std::optional<Value> expected;
        for (unsigned i = 0; i < 4; ++i) {
            if (!(mask & (1u << i))) continue;
            ASSERT_TRUE(store_->setValue("k", Value(kScopes[i].name), domain, kScopes[i].user,
                                         kScopes[i].host));
            if (!expected) expected = Value(kScopes[i].name);
        }
        // UserDefaults::object does the searching read over all four scopes.
        EXPECT_EQ(UserDefaults(*store_, domain).object("k"), expected) << "mask " << mask;
    }
}

// The other store writes and store_ must see the change on its next read, with no synchronize call
// between them.
TEST_F(FilePreferencesTest, WritesOfAnotherStoreAreSeenWithoutSynchronize) {
    const auto other = makeStore();
    for (int i = 0; i < 30; ++i) {
        // The first read finds nothing; every later read must see the "b" written last round, not
        // the "a" of the same length written just before it.
        EXPECT_EQ(store_->copyValue("k", kDomain, User::Current, Host::Any),
                  i == 0 ? std::nullopt : std::optional<Value>(Value("b")));
        // Two writes of equal size, quickly: the second must not pass for the first.
        ASSERT_TRUE(other->setValue("k", Value("a"), kDomain, User::Current, Host::Any));
        ASSERT_TRUE(other->setValue("k", Value("b"), kDomain, User::Current, Host::Any));
    }
    EXPECT_EQ(store_->copyValue("k", kDomain, User::Current, Host::Any), Value("b"));
    // Writing no value removes the key, and store_ must see that removal too.
    ASSERT_TRUE(other->setValue("k", std::nullopt, kDomain, User::Current, Host::Any));
    EXPECT_EQ(store_->copyValue("k", kDomain, User::Current, Host::Any), std::nullopt);
}

// A file damaged outside the store must read as an empty domain, not as the value read earlier.
TEST_F(FilePreferencesTest, AFileThatDoesNotParseReadsAsEmpty) {
    ASSERT_TRUE(store_->setValue("old", Value(1), kDomain, User::Current, Host::Any));
    ASSERT_EQ(store_->copyValue("old", kDomain, User::Current, Host::Any), Value(1));
    // Rewritten in place, as an editor might.
    const fs::path file = store_->fileFor(kDomain, User::Current, Host::Any);
    // The temporary stream is flushed and closed at the end of this statement, before the next
    // read.
    std::ofstream(file, std::ios::trunc) << "<plist><dict><key>old</key>";
    EXPECT_EQ(store_->copyValue("old", kDomain, User::Current, Host::Any), std::nullopt);
    EXPECT_TRUE(store_->copyDomain(kDomain, User::Current, Host::Any).empty());

    // The next write starts from the empty domain, so the old key does not come back.
    ASSERT_TRUE(store_->setValue("new", Value(2), kDomain, User::Current, Host::Any));
    EXPECT_EQ(plist::readFile(file), Value(plist::Dictionary{{"new", 2}}));
}

TEST_F(FilePreferencesTest, DomainNamesThatAreNotAFileNameAreRefused) {
    // Each name either holds a slash, is empty, or names a folder, so none can be used as a file
    // name.
    for (const char* domain : {"../x", "a/b", "", ".", ".."}) {
        SCOPED_TRACE(domain);
        for (const Scope& s : kScopes) {
            // A refused domain has no file: fileFor returns an empty path, writes fail with a
            // message and reads find nothing.
            EXPECT_TRUE(store_->fileFor(domain, s.user, s.host).empty());
            Error error;
            EXPECT_FALSE(store_->setValue("k", Value(1), domain, s.user, s.host, &error));
            EXPECT_FALSE(error.message.empty());
            EXPECT_EQ(store_->copyValue("k", domain, s.user, s.host), std::nullopt);
            EXPECT_TRUE(store_->copyDomain(domain, s.user, s.host).empty());
        }
    }
    // Refusal must come before any folder is made.
    EXPECT_FALSE(fs::exists(root_ / "config")) << "a refused write created folders";
}

TEST_F(FilePreferencesTest, RemovingAKeyKeepsTheOthers) {
    ASSERT_TRUE(store_->setValue("a", Value(1), kDomain, User::Current, Host::Any));
    ASSERT_TRUE(store_->setValue("b", Value(2), kDomain, User::Current, Host::Any));
    EXPECT_TRUE(store_->setValue("a", std::nullopt, kDomain, User::Current, Host::Any));
    // Removing a key that was never set still reports success.
    EXPECT_TRUE(store_->setValue("absent", std::nullopt, kDomain, User::Current, Host::Any));
    EXPECT_EQ(makeStore()->copyDomain(kDomain, User::Current, Host::Any),
              (plist::Dictionary{{"b", 2}}));
}

// Runs `body` in a child process once the parent closes the pipe `start`;
// the child's exit status says whether `body` succeeded.
pid_t forkChild(const int (&start)[2], const std::function<bool()>& body) {
    // A failed fork returns -1 to the caller, which each test checks with ASSERT_GT.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(start[1]);
        // The child closes its write end so that read ends with end-of-file once the parent closes
        // its own; until then the child blocks, retrying when a signal interrupts the read.
        char c;
        while (::read(start[0], &c, 1) < 0 && errno == EINTR) {}
        ::_exit(body() ? 0 : 1);
    }
    // Only the parent reaches here; the child leaves through _exit, which skips the test
    // framework's exit handlers.
    return pid;
}

bool exitedCleanly(pid_t pid) {
    int status = 0;
    // Retries when a signal interrupts the wait; a child ended by a signal or exiting nonzero
    // counts as failed.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Both children start together when the parent closes the pipe. Each runs two threads on one
// store, writing keys 0–99 and 100–199 under its prefix and reading each back, so a lost
// read-modify-write would show as fewer than 400 keys.
TEST_F(FilePreferencesTest, ConcurrentWritersOfOneDomainKeepEveryKey) {
    // Two processes, each with two threads sharing one store, 200 keys a process.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    // The prefix is copied into the closure; the other captures are by reference, which the forked
    // child can use because it has its own copy of memory.
    const auto writer = [&](const std::string& prefix) {
        return [&, prefix] {
            const auto store = makeStore();
            // Atomic because both threads update it; once false it stays false.
            std::atomic<bool> ok = true;
            const auto writeKeys = [&](int first) {
                for (int i = first; i < first + 100; ++i) {
                    const std::string key = prefix + std::to_string(i);
                    ok = ok && store->setValue(key, Value(i), kDomain, User::Current, Host::Any) &&
                         store->copyValue(key, kDomain, User::Current, Host::Any) == Value(i);
                }
            };
            std::thread second(writeKeys, 100);
            writeKeys(0);
            second.join();
            return ok.load();
        };
    };
    // Both children are forked before the pipe is closed, so neither starts writing before the
    // other exists.
    const pid_t one = forkChild(start, writer("one."));
    const pid_t two = forkChild(start, writer("two."));
    ::close(start[0]);
    ::close(start[1]);
    ASSERT_GT(one, 0);
    ASSERT_GT(two, 0);
    EXPECT_TRUE(exitedCleanly(one));
    EXPECT_TRUE(exitedCleanly(two));

    Error error;
    // Reads the file directly, not through a store, so the count reflects what is on disk.
    const auto file = plist::readFile(store_->fileFor(kDomain, User::Current, Host::Any), &error);
    ASSERT_TRUE(file && file->dictionary()) << error.description();
    EXPECT_EQ(file->dictionary()->size(), 400u);
    for (const char* prefix : {"one.", "two."})
        for (int i = 0; i < 200; ++i) {
            const Value* v = plist::find(*file->dictionary(), prefix + std::to_string(i));
            EXPECT_TRUE(v && *v == Value(i)) << prefix << i;
        }
}

// Writers lock a ".lock" file next to the plist. While a writer waits on the old lock, the lock
// file is unlinked and a new one locked; the waiting writer must not treat the lock on the
// unlinked file as its own, or it would write while another writer holds the lock.
TEST_F(FilePreferencesTest, AWriterWaitingOnARemovedLockFileTakesTheNewOne) {
    ASSERT_TRUE(store_->setValue("first", Value(1), kDomain, User::Current, Host::Any));
    const fs::path file = store_->fileFor(kDomain, User::Current, Host::Any);
    const std::string lockPath = file.string() + ".lock";
    // No O_CREAT: the first write above already created the lock file.
    const int oldLock = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(oldLock, 0);
    ASSERT_EQ(::flock(oldLock, LOCK_EX), 0);

    std::atomic<bool> done = false;
    std::thread waiting([&] {
        EXPECT_TRUE(makeStore()->setValue("waiting", Value(2), kDomain, User::Current, Host::Any));
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer waits on the old file
    // Someone removes the lock file and another writer locks a new one.
    ASSERT_EQ(::unlink(lockPath.c_str()), 0);
    const int newLock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(newLock, 0);
    ASSERT_EQ(::flock(newLock, LOCK_EX), 0);
    ::close(oldLock);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done) << "wrote while another writer held the lock";
    // The other writer's write, made under the new lock.
    const auto before = plist::readFile(file);
    ASSERT_TRUE(before && before->dictionary());
    // Acts as the holder of the new lock, adding "other" to what is in the file now.
    plist::Dictionary updated = *before->dictionary();
    updated["other"] = Value(3);
    ASSERT_TRUE(plist::writeFileAtomically(file, Value(updated)));
    ::close(newLock);
    waiting.join();
    const auto stored = store_->copyDomain(kDomain, User::Current, Host::Any);
    // Three keys: "first" from the start, "other" from the new-lock holder and "waiting" from the
    // writer that waited.
    EXPECT_EQ(stored.size(), 3u);
    EXPECT_TRUE(stored.count("other") && stored.count("waiting") && stored.count("first"));
}

// A child rewrites a 40000-byte blob 150 times, each a byte longer with a new fill value, while
// the parent parses the file as fast as it can; every read must find a complete dictionary holding
// the blob.
TEST_F(FilePreferencesTest, ReadersNeverSeeATornFile) {
    const fs::path file = store_->fileFor(kDomain, User::Current, Host::Any);
    ASSERT_TRUE(
        store_->setValue("blob", Value(plist::Data(40000, 0)), kDomain, User::Current, Host::Any));
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    const pid_t writer = forkChild(start, [&] {
        const auto store = makeStore();
        for (int i = 1; i <= 150; ++i)
            if (!store->setValue("blob", Value(plist::Data(40000 + i, std::uint8_t(i))), kDomain,
                                 User::Current, Host::Any))
                return false;
        return true;
    });
    ASSERT_GT(writer, 0);
    ::close(start[0]);
    ::close(start[1]);

    int reads = 0, failures = 0, status = 0;
    pid_t ended = 0;
    do {
        Error error;
        const auto v = plist::readFile(file, &error);
        ++reads;
        if (!v || !v->dictionary() || !plist::find(*v->dictionary(), "blob")) {
            ADD_FAILURE() << "read " << reads << ": " << error.description();
            // Stops after four failed reads so a broken writer does not flood the output.
            if (++failures > 3) break;
        }
    } while ((ended = ::waitpid(writer, &status, WNOHANG)) == 0);
    // When the loop ended by failures or waitpid gave an error, waits here so the child is reaped
    // and status is filled.
    if (ended != writer) ::waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The last write is i = 150: 40000 + 150 bytes, each set to 150.
    EXPECT_EQ(makeStore()->copyValue("blob", kDomain, User::Current, Host::Any),
              Value(plist::Data(40150, 150)));
}

// Typed reads convert between text, numbers and booleans: "42abc" reads as 42 and true, 2.5 as
// "2.5" and integer 2. Data, arrays and dictionaries come back only from a value of their own
// kind, and absent keys give nullopt, 0 or false.
TEST(UserDefaultsTest, TypedReadsConvertAndExactKindsStayExact) {
    MemoryPreferences store;
    UserDefaults defaults(store, kDomain);
    ASSERT_TRUE(defaults.set("text", Value("42abc")));
    ASSERT_TRUE(defaults.set("real", Value(2.5)));
    ASSERT_TRUE(defaults.set("data", Value(plist::Data{7})));
    ASSERT_TRUE(defaults.set("array", Value(plist::Array{1})));
    ASSERT_TRUE(defaults.set("dictionary", Value(plist::Dictionary{{"a", 1}})));
    // Writes land in the current user's any-host domain.
    EXPECT_EQ(store.copyValue("text", kDomain, User::Current, Host::Any), Value("42abc"));

    EXPECT_EQ(defaults.integer("text"), 42);
    EXPECT_EQ(defaults.real("text"), 42.0);
    EXPECT_TRUE(defaults.boolean("text"));
    EXPECT_EQ(defaults.string("real"), "2.5");
    EXPECT_EQ(defaults.integer("real"), 2);
    EXPECT_EQ(defaults.data("data"), plist::Data{7});
    EXPECT_EQ(defaults.array("array"), plist::Array{1});
    EXPECT_EQ(defaults.dictionary("dictionary"), (plist::Dictionary{{"a", 1}}));
    // Absent keys, and keys of another kind.
    EXPECT_EQ(defaults.object("missing"), std::nullopt);
    EXPECT_EQ(defaults.string("missing"), std::nullopt);
    EXPECT_EQ(defaults.integer("missing"), 0);
    EXPECT_FALSE(defaults.boolean("missing"));
    EXPECT_EQ(defaults.string("data"), std::nullopt);
    EXPECT_EQ(defaults.data("text"), std::nullopt);
    EXPECT_EQ(defaults.array("dictionary"), std::nullopt);
    EXPECT_EQ(defaults.dictionary("array"), std::nullopt);

    ASSERT_TRUE(defaults.remove("text"));
    EXPECT_EQ(defaults.object("text"), std::nullopt);
    // The memory store counts synchronize calls per domain, so exactly one call is expected.
    defaults.synchronize();
    EXPECT_EQ(store.synchronizeCount(kDomain), 1);
}

// standard() takes its domain from the main bundle's CFBundleIdentifier and suite() from the name
// given; both read through the store set with Platform::setPreferences. The app value sits in the
// any-user any-host scope, so standard() finds it only by searching.
TEST(UserDefaultsTest, StandardAndSuiteUseThePlatformStore) {
    const auto store = std::make_shared<MemoryPreferences>();
    Platform::setPreferences(store);
    Platform::setMainBundle(Bundle({}, plist::Dictionary{{"CFBundleIdentifier", "com.nuv.app"}}));
    ASSERT_TRUE(store->setValue("k", Value("app"), "com.nuv.app", User::Any, Host::Any));
    ASSERT_TRUE(store->setValue("k", Value("group"), "T4KQ9WZR2J.com.nuv.tools", User::Current,
                                Host::Current));
    EXPECT_EQ(UserDefaults::standard().domain(), "com.nuv.app");
    EXPECT_EQ(UserDefaults::standard().string("k"), "app");
    EXPECT_EQ(UserDefaults::suite("T4KQ9WZR2J.com.nuv.tools").string("k"), "group");
    // Clears the platform store and bundle so later tests do not see them.
    Platform::reset();
}

// failWrites makes set and remove fail with the given error and leave stored values as they were;
// turning it off lets writes succeed again.
TEST(MemoryPreferencesTest, WritesCanBeMadeToFail) {
    MemoryPreferences store;
    UserDefaults defaults(store, kDomain);
    ASSERT_TRUE(defaults.set("k", Value(1)));
    store.failWrites(true, Error("TestDomain", 7, "disk full"));
    Error error;
    EXPECT_FALSE(defaults.set("k", Value(2), &error));
    EXPECT_EQ(error.code, 7);
    EXPECT_FALSE(defaults.remove("k"));
    EXPECT_EQ(defaults.integer("k"), 1);
    store.failWrites(false);
    EXPECT_TRUE(defaults.set("k", Value(2)));
    EXPECT_EQ(defaults.integer("k"), 2);
    // Domains are checked as the file store checks them.
    EXPECT_FALSE(store.setValue("k", Value(1), "../x", User::Current, Host::Any));
}

}  // namespace
}  // namespace nuv
