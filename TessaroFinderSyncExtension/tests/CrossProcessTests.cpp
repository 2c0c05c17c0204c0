#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "Lirvane/DirectoryWatcher.h"
#include "Lirvane/tests/DocumentFolders.h"
#include "TessaroFinderSyncExtension/tests/ExtensionFixture.h"
#include "platform/linux/InotifyEventStreams.h"

extern char** environ;

namespace nuv::testing {
namespace {

using namespace std::chrono_literals;

class CrossProcessTest : public ExtensionTest {
protected:
    // Runs one latest-revision check in a process of its own; its output.
    std::pair<int, std::string> checkInAnotherProcess(const std::filesystem::path& document, const std::string& id) {
        const std::string output = (root.path() / "host.out").string();
        const std::string record = "NUV_TEST_TOKEN_RECORD=" + tokenRecord(id).value_or("");
        std::vector<std::string> args = {NUV_REVISION_CHECK_HOST,   root.path().string(),   cloud->authBaseURL(),
                                         cloud->contentBaseURL(),   cloud->uploadBaseURL(), cloud->connectivityCheckURL(),
                                         document.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back(record);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return {-1, "not started"};
        // The watcher's deliveries come through this thread's run loop meanwhile.
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            loop->runPending();
            std::this_thread::sleep_for(10ms);
        }
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, contentOf(output)};
    }
    template <class Condition>
    bool pumpUntil(Condition condition, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition() && std::chrono::steady_clock::now() < end) {
            loop->runPending();
            std::this_thread::sleep_for(20ms);
        }
        return condition();
    }
};

TEST_F(CrossProcessTest, TheSaveWatcherSkipsTheRevisionAndUploadsALaterSave) {
    auto inotify = std::make_shared<InotifyEventStreams>(loop);
    EditingServices services = editing();
    services.eventStreams = inotify;
    const std::string id = fileWithTokens("Deck.key", "v1");
    removeDocumentFolderByFileId(ops, id);
    ops.saveControl(id, kTokenScopeControlFieldName, plist::Value(std::string("folder")));
    ops.saveControl(id, kSharedLinkControlFieldName, plist::Value(std::string()));
    std::make_shared<NUVRemoteFileOperations>(services)->downloadFileForFileID(id);
    ASSERT_TRUE(watchers.watcherForFileId(id)) << "Nuv Edit watches the document";
    const auto document = workingCopy(id);

    cloud->addVersion(id, "collaborator's version");
    // Past the recorded whole second, so that only the filter and the content
    // test stand between the revision and an upload; and the extension records
    // the revision's SHA-1 only three seconds after writing it, so that the
    // watcher tests the written revision before the record knows it.
    std::this_thread::sleep_for(1100ms);
    cloud->failNext({.status = 200,
                     .body = nlohmann::json({{"id", cloud->defaultUserId()}, {"login", "ann@example.com"}}).dump(),
                     .endpoint = "user",
                     .delay = 3s});
    cloud->clearRequests();
    const auto [status, output] = checkInAnotherProcess(document, id);
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(output, "none\n");
    EXPECT_EQ(contentOf(document), "collaborator's version");
    // Let every event of the write reach the watcher and finish.
    pumpUntil([] { return false; }, 2s);
    DirectoryWatcher::waitForEventThreads();
    EXPECT_EQ(cloud->file(id)->versions.size(), 2u) << "the revision was not uploaded back";
    for (const auto& r : cloud->requests()) {
        EXPECT_NE(r.endpoint, "upload") << "nothing went up, not even as a copy: " << r.target;
        EXPECT_NE(r.endpoint, "preflight") << r.target;
    }
    EXPECT_EQ(*cloud->content(id), "collaborator's version");

    // The user's save, made more than a second after the recorded time.
    std::this_thread::sleep_for(2100ms);
    std::ofstream(document, std::ios::binary | std::ios::trunc) << "the user's save";
    EXPECT_TRUE(pumpUntil([&] { return cloud->file(id)->versions.size() == 3; }, 20s));
    DirectoryWatcher::waitForEventThreads();
    EXPECT_EQ(*cloud->content(id), "the user's save");
    watchers.removeAllWatchers();
}

}  // namespace
}  // namespace nuv::testing
