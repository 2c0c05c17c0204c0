#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Lirvane/ControlTimestamp.h"
#include "Lirvane/tests/WorkflowFixture.h"
#include "platform/linux/InotifyEventStreams.h"

namespace nuv::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

class SaveWatcherTest : public WorkflowTest {
protected:
    std::filesystem::path folder(const std::string& id) { return *ops.fileDocumentFolderPathByFileId(id); }
    std::size_t versions(const std::string& id) { return cloud->file(id)->versions.size(); }
    void deliver(const std::string& id, int events = 1) {
        streams->deliver(folder(id), events);
        DirectoryWatcher::waitForEventThreads();
        loop->runPending();
    }
    // Records `lastSaved` (kept to whole seconds) and dates the working copy `modified`.
    void times(const std::string& id, Clock::time_point lastSaved, Clock::time_point modified) {
        ops.saveControl(id, kTimestampControlFieldName, plist::Value(formatControlTimestamp(lastSaved)));
        const auto path = workingCopy(id);
        std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(modified));
    }
};

TEST_F(SaveWatcherTest, ASaveIsUploadedOnceForABurstOfEvents) {
    const std::string id = downloaded("Report.docx", "v1");
    save(id, "saved");
    deliver(id, 3);
    EXPECT_EQ(versions(id), 2u);
    EXPECT_EQ(currentContent(id), "saved");
    EXPECT_FALSE(processing.containsFileId(id));
    deliver(id, 2);
    EXPECT_EQ(versions(id), 2u) << "the recorded SHA-1 and time stop a second upload";
}

TEST_F(SaveWatcherTest, TheTimeTestKeepsItsOneSecondEdgeAfterTheRecordedWholeSecond) {
    const std::string id = downloaded("Report.docx", "v1");
    const auto second = std::chrono::floor<std::chrono::seconds>(Clock::now()) - 60s;
    struct Case {
        std::chrono::milliseconds after;
        bool uploads;
    } cases[] = {{1000ms, false}, {900ms, false}, {-5000ms, false}, {1200ms, true}};
    std::size_t expected = 1;
    int n = 0;
    for (const Case& c : cases) {
        save(id, "content " + std::to_string(n++));
        times(id, second + 900ms, second + c.after);  // recorded as the whole second
        deliver(id);
        expected += c.uploads;
        EXPECT_EQ(versions(id), expected) << c.after.count();
    }
}

TEST_F(SaveWatcherTest, TheFilterAndTheContentTest) {
    const std::string id = downloaded("Report.docx", "v1");
    // Property-list dates keep whole seconds.
    const auto base = std::chrono::floor<std::chrono::seconds>(Clock::now()) - 60s;
    save(id, "from the extension");
    const std::string sha1 = Encryption::calculateSHA1ofData(std::string("from the extension"));
    struct Case {
        std::optional<Clock::duration> filterOffset;  // nothing: the empty text
        Clock::duration modifiedOffset;
        bool uploads;
    } cases[] = {{std::nullopt, 10s, false}, {Clock::duration(0), 500ms, false},
                 {Clock::duration(0), -999ms, false}, {Clock::duration(0), 1s, true}};
    std::size_t expected = 1;
    for (const Case& c : cases) {
        ops.addSha1FilterToControl(id, sha1, c.filterOffset ? std::optional(base + *c.filterOffset) : std::nullopt);
        times(id, base - 10s, base + c.modifiedOffset);
        deliver(id);
        expected += c.uploads;
        ASSERT_EQ(versions(id), expected);
        if (c.uploads) break;
    }
    times(id, base - 10s, base + 30s);
    deliver(id);
    EXPECT_EQ(versions(id), expected) << "content equal to the recorded SHA-1 is not uploaded";
}

TEST_F(SaveWatcherTest, EventsWhileTheFileIsProcessedAreDroppedAndMissingDocumentsUploadNothing) {
    const std::string id = downloaded("Report.docx", "v1");
    save(id, "saved");
    ASSERT_TRUE(processing.addFileIdIfAbsent(id));
    deliver(id, 2);
    EXPECT_EQ(versions(id), 1u);
    processing.removeFileId(id);
    std::filesystem::remove(workingCopy(id));
    deliver(id);
    EXPECT_EQ(versions(id), 1u);
    EXPECT_TRUE(alertsShown().empty());

    auto orphan = DirectoryWatcher::init("", editing());
    orphan->initializeEventStream();
    EXPECT_FALSE(orphan->isWatching());
}

TEST_F(SaveWatcherTest, ARenameOverTheDocumentIsSeenThroughInotify) {
    auto inotify = std::make_shared<InotifyEventStreams>(loop);
    EditingServices services = editing();
    services.eventStreams = inotify;
    const std::string id = fileWithTokens("Report.docx", "v1");
    ops.removeDocumentFolderByFileId(id);
    ops.saveControl(id, kTokenScopeControlFieldName, plist::Value("folder"));
    std::make_shared<NUVRemoteFileOperations>(services)->downloadFileForFileID(id);
    auto watcher = watchers.watcherForFileId(id);
    ASSERT_TRUE(watcher);
    // A second watcher of the same folder that goes away leaves the first one watching.
    auto second = DirectoryWatcher::init(id, services);
    second->initializeEventStream();
    second->stopEventStream();

    std::this_thread::sleep_for(1100ms);  // past the recorded whole second
    const auto temporary = folder(id) / ".~lock.Report.docx#";
    std::ofstream(temporary, std::ios::binary) << "saved by rename";
    std::filesystem::rename(temporary, workingCopy(id));
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (versions(id) < 2 && std::chrono::steady_clock::now() < end) {
        loop->runPending();
        std::this_thread::sleep_for(20ms);
    }
    DirectoryWatcher::waitForEventThreads();
    EXPECT_EQ(versions(id), 2u);
    EXPECT_EQ(currentContent(id), "saved by rename");
    watchers.removeAllWatchers();
}

}  // namespace
}  // namespace nuv::testing
