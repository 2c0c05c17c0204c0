// The extension's socket with a test handler: start-up, the lock and a stale
// socket, bad input, the limits of a connection, and peers of another user.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "TessaroFinderSyncExtension/ExtensionClient.h"
#include "TessaroFinderSyncExtension/ExtensionService.h"
#include "TessaroFinderSyncExtension/tests/BadInputTable.h"
#include "platform/Error.h"

namespace nuv::finderext {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Answers principal requests with what they asked; "/block" waits until
// released; "/big" answers 300,000 bytes; endpoint "good" connects.
class TestHandler : public ServiceHandler {
public:
    // Session is made per connection by connect() for endpoint "good"; it keeps a reference to the
    // handler, so the handler must outlive every session the service holds.
    class Session : public ProtocolSession {
    public:
        explicit Session(TestHandler& owner) : owner_(owner) {}
        void handle(const Request& request, const Replier& replier) override {
            // Returning without calling the replier leaves the request unanswered; the test below
            // expects the service to turn this into a "no answer" refusal.
            if (request.op == kFetchPrivacyStateOp) return;  // the replier goes, unanswered
            // One progress report of 1 of 2 is sent before the final answer, so the client sees
            // exactly one progress entry ahead of the result.
            if (request.op == kFetchLatestRevisionOp) {
                replier.progress(1, 2);
                replier.answer({{"error", nullptr}});
                return;
            }
            replier.answer({{"op", request.op}});
        }
        // The counter is atomic because the service reports the close from its own thread while
        // the test polls it from the main thread.
        void closed() override { ++owner_.sessionsClosed; }

    private:
        TestHandler& owner_;
    };

    // Items that are not absolute paths are refused. "/block" parks the calling thread until
    // release() and then falls through to the ordinary answer of op and item. "/big" answers a
    // single 300,000-byte string.
    void handlePrincipal(const Request& request, const Replier& replier) override {
        const std::string item = request.message["item"];
        if (item.empty() || item[0] != '/') {
            replier.refuse("not an absolute path");
            return;
        }
        // blocked counts parked requests under the mutex, and notify_all wakes anyone waiting for
        // that count; the wait predicate guards against spurious wakeups.
        if (item == "/block") {
            std::unique_lock lock(mutex);
            ++blocked;
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
        }
        if (item == "/big") {
            replier.answer({{"text", std::string(300000, 'b')}});
            return;
        }
        replier.answer({{"op", request.op}, {"item", item}});
    }

    // An unknown endpoint writes a refusal and yields no session; refusal is written without a
    // null check, so callers must pass a valid pointer.
    std::shared_ptr<ProtocolSession> connect(const std::string& endpoint, std::string* refusal) override {
        if (endpoint != "good") {
            *refusal = "unknown endpoint";
            return nullptr;
        }
        return std::make_shared<Session>(*this);
    }

    // Once released stays true, later "/block" requests pass straight through without waiting.
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

    // The mutex guards blocked and released, and changed signals changes to either.
    std::mutex mutex;
    std::condition_variable changed;
    int blocked = 0;
    bool released = false;
    std::atomic<int> sessionsClosed{0};
};

class ExtensionSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts with no Nuv folder, so nothing left by an earlier test changes the
        // start-up checks.
        folder_ = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "Nuv";
        fs::remove_all(folder_);
        path_ = folder_ / kSocketFileName;
    }
    void TearDown() override {
        // Parked "/block" handlers are released first, so none is still waiting when the service
        // is destroyed.
        handler_.release();
        service_.reset();
    }

    // The service is rebuilt for each call and must report Listening; otherwise the start error's
    // description is printed with the failure.
    ExtensionService& start() {
        service_ = std::make_unique<ExtensionService>(handler_);
        Error error;
        EXPECT_EQ(service_->start(path_, &error), ExtensionService::StartResult::Listening) << error.description();
        return *service_;
    }

    // Polls every 10 ms until the deadline and then checks one last time, so a condition that
    // turns true just at the limit still counts.
    template <class Condition>
    static bool eventually(Condition condition, std::chrono::seconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return condition();
    }

    fs::path folder_;
    fs::path path_;
    TestHandler handler_;
    std::unique_ptr<ExtensionService> service_;
};

TEST_F(ExtensionSocketTest, SocketPathNeedsAnAbsoluteRuntimeFolder) {
    const std::string saved = std::getenv("XDG_RUNTIME_DIR");
    Error error;
    // An empty value and a relative path both fail, and the error message names the variable.
    for (const char* value : {"", "relative/run"}) {
        ::setenv("XDG_RUNTIME_DIR", value, 1);
        EXPECT_FALSE(socketPath(&error)) << value;
        EXPECT_NE(error.message.find("XDG_RUNTIME_DIR"), std::string::npos);
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    // Called here without an error pointer, socketPath must still fail cleanly when the variable
    // is unset.
    EXPECT_FALSE(socketPath());
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    // Once restored, the path is the runtime folder, then "Nuv", then the socket file name.
    EXPECT_EQ(socketPath(), fs::path(saved) / "Nuv" / kSocketFileName);
}

TEST_F(ExtensionSocketTest, StartUpRefusesFoldersThatAreNotPrivateFoldersOfTheUser) {
    const fs::path elsewhere = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "elsewhere";
    fs::create_directories(elsewhere);
    struct Setup {
        const char* name;
        std::function<void()> make;
    };
    // Each setup puts something other than a private folder of this user at the folder or socket
    // path, and start-up must refuse every one of them.
    const Setup setups[] = {
        {"folder a symlink", [&] { fs::create_directory_symlink(elsewhere, folder_); }},
        {"folder a file", [&] { std::ofstream(folder_) << "x"; }},
        {"socket path a file", [&] {
             fs::create_directory(folder_);
             std::ofstream(path_) << "x";
         }},
        {"socket path a folder", [&] { fs::create_directories(path_); }},
        {"folder of another user", [&] {
             fs::create_directory(folder_);
             // As root the folder can be given away; otherwise a symlink stands in.
             if (::geteuid() != 0 || ::chown(folder_.c_str(), 65534, 65534) != 0) {
                 fs::remove(folder_);
                 fs::create_directory_symlink(elsewhere, folder_);
             }
         }},
    };
    for (const Setup& setup : setups) {
        SCOPED_TRACE(setup.name);
        fs::remove_all(folder_);
        setup.make();
        ExtensionService service(handler_);
        Error error;
        EXPECT_EQ(service.start(path_, &error), ExtensionService::StartResult::Refused);
        EXPECT_FALSE(error.message.empty());
        // Refusal must happen before binding: no socket may appear in the folder a symlink pointed
        // to.
        EXPECT_FALSE(fs::is_socket(fs::symlink_status(elsewhere / kSocketFileName)));
    }
    fs::remove_all(folder_);
}

TEST_F(ExtensionSocketTest, FolderIsMadePrivateAndTheSocketGoesAwayOnStop) {
    fs::create_directory(folder_);
    // The folder starts out as 0755; start() must narrow it to 0700.
    fs::permissions(folder_, fs::perms(0755));
    start();
    struct stat status {};
    ASSERT_EQ(::stat(folder_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_socket(path_));
    ExtensionClient client;
    ASSERT_TRUE(client.connect(path_));
    auto reply = client.call(kSupportedServiceNamesOp, {{"item", "/a"}}, 20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result()["item"], "/a");
    // Stopping removes the socket file (symlink_status checks the entry itself, not a target) and
    // closes the open client.
    service_->stop();
    EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
    EXPECT_TRUE(client.waitForClose(20s));
}

TEST_F(ExtensionSocketTest, StaleSocketIsReplacedAndALiveOneIsKept) {
    // A socket left by a process that died: bound, nobody listening.
    fs::create_directory(folder_, fs::path("/"));
    fs::permissions(folder_, fs::perms(0700));
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        // The socket is bound but never listens, and closing the descriptor leaves the file
        // behind, so connecting to it fails like connecting to a dead service's socket.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    ExtensionClient client;
    EXPECT_FALSE(client.connect(path_));
    start();
    ASSERT_TRUE(client.connect(path_));
    EXPECT_TRUE(client.call(kSupportedServiceNamesOp, {{"item", "/a"}}, 20s));

    // A second service finds the lock taken and leaves the socket alone.
    ExtensionService second(handler_);
    // A second service finds the lock held by the first and reports AlreadyRunning; a null error
    // pointer is accepted.
    EXPECT_EQ(second.start(path_, nullptr), ExtensionService::StartResult::AlreadyRunning);
    // Stopping a service that never listened must not remove the live service's socket file.
    second.stop();
    EXPECT_TRUE(fs::is_socket(path_));
    ExtensionClient other;
    ASSERT_TRUE(other.connect(path_));
    EXPECT_TRUE(other.call(kSupportedServiceNamesOp, {{"item", "/b"}}, 20s));
}

TEST_F(ExtensionSocketTest, BadInputIsRefusedOrClosed) {
    start();
    // The table's protocol cases connect with the endpoint "good", so the requests reach a real
    // Session.
    testing::runBadInputTable(path_, "/a", [] { return std::string("good"); });
    testing::checkCutOffFrame(path_);
}

TEST_F(ExtensionSocketTest, ProtocolRequestsReachTheSessionWithProgressAndItsCloseIsReported) {
    start();
    ExtensionClient client;
    ASSERT_TRUE(client.connect(path_));
    // Connecting to "good" binds a Session to this connection; later protocol ops go to it rather
    // than to handlePrincipal.
    ASSERT_TRUE(client.call(kConnectOp, {{"endpoint", "good"}}, 20s));
    auto reply = client.call(kFetchLatestRevisionOp, Json::object(), 20s);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->progress.size(), 1u);
    EXPECT_EQ(reply->progress[0], (Json{{"completed", 1}, {"total", 2}}));
    EXPECT_EQ(reply->result(), (Json{{"error", nullptr}}));
    // A request whose work ends without answering is refused, not left open.
    auto dropped = client.call(kFetchPrivacyStateOp, Json::object(), 20s);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->message["refused"], "no answer");
    // An operation without an answer runs, and the next one is answered.
    ASSERT_TRUE(client.post(kSetEnvironmentTypeOp, {{"type", 1}}));
    auto version = client.call(kFetchVersionAndCapabilitiesOp, Json::object(), 20s);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->message["id"], client.nextId() - 1);
    client.close();
    // Closing the client must reach Session::closed exactly once.
    EXPECT_TRUE(eventually([&] { return handler_.sessionsClosed == 1; }));
}

TEST_F(ExtensionSocketTest, ConnectionsAndUnansweredRequestsAreLimited) {
    start();
    // 32 requests wait on the pool; the 33rd is refused; others still run.
    ExtensionClient client;
    ASSERT_TRUE(client.connect(path_));
    // Each "/block" request holds a pool thread until release(), which fills the count of
    // unanswered requests.
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(client.post(kSupportedServiceNamesOp, {{"item", "/block"}}));
    // The 33rd request on the same connection is refused at once rather than queued.
    auto refused = client.call(kSupportedServiceNamesOp, {{"item", "/a"}}, 20s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message["refused"], "too many unanswered requests");

    // 64 connections are served; the 65th gets a refusal and is closed.
    std::vector<ExtensionClient> clients(kMaximumConnections - 1);
    for (auto& other : clients) ASSERT_TRUE(other.connect(path_));
    ExtensionClient extra;
    ASSERT_TRUE(extra.connect(path_));
    // The refused connection still gets one message naming the reason before the service closes
    // it.
    auto answer = extra.receive(20s);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["refused"], "too many connections");
    EXPECT_TRUE(extra.waitForClose(20s));

    handler_.release();
    int answered = 0;
    while (answered < 32 && client.receive(20s)) ++answered;
    EXPECT_EQ(answered, 32);
    // Closing one connection makes room for another.
    clients.pop_back();
    EXPECT_TRUE(eventually([&] {
        ExtensionClient late;
        if (!late.connect(path_)) return false;
        auto reply = late.call(kSupportedServiceNamesOp, {{"item", "/c"}}, 20s);
        return reply && !reply->refused();
    }));
}

TEST_F(ExtensionSocketTest, PeerThatStopsReadingIsDropped) {
    start();
    ExtensionClient client;
    // Up to 24 answers of 300,000 bytes each go unread, so the service's output to this peer can
    // never drain; the loop stops early if a post already fails.
    ASSERT_TRUE(client.connect(path_));
    // Each answer is 300,000 bytes; the peer reads none of them.
    for (int i = 0; i < 24; ++i)
        if (!client.post(kSupportedServiceNamesOp, {{"item", "/big"}})) break;
    // Without reading anything, the peer learns of the drop when writing.
    EXPECT_TRUE(eventually([&] { return !client.post(kSupportedServiceNamesOp, {{"item", "/a"}}); }, 30s));
}

TEST_F(ExtensionSocketTest, PeerOfAnotherUserIsClosedUnread) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    start();
    // The socket's folder is private; a peer of another uid that reaches the
    // socket anyway (here: folders opened up by root) is still refused.
    const fs::path runtime = folder_.parent_path();
    // Mode 0711 lets another uid pass through the folders without listing them, and the socket
    // itself is opened to everyone, so only the service's own peer check remains.
    fs::permissions(runtime.parent_path(), fs::perms(0711));
    fs::permissions(runtime, fs::perms(0711));
    fs::permissions(folder_, fs::perms(0711));
    fs::permissions(path_, fs::perms(0777));
    const pid_t child = ::fork();
    // The child drops to uid and gid 65534. Each nonzero exit code marks one failure: 10 when it
    // cannot drop, 14 when the default connect accepts the socket, 11 when the unchecked connect
    // fails, 12 when an answer arrives, 13 when the link stays open. 0 means the connection was
    // closed unread.
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
        ExtensionClient other;
        // The client itself hangs up on a socket of another user.
        if (other.connect(path_)) _exit(14);
        // Passing false gets past the client's own hang-up on a socket owned by another user, so
        // the service's side of the check is the one tested.
        if (!other.connect(path_, nullptr, false)) _exit(11);
        other.send(Json{{"id", 1}, {"op", kSupportedServiceNamesOp}, {"item", "/a"}});
        const bool answered = other.receive(5s).has_value();
        _exit(answered ? 12 : (other.isConnected() ? 13 : 0));
    }
    int status = 0;
    // The parent waits for the child, which must exit normally with status 0.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace nuv::finderext
