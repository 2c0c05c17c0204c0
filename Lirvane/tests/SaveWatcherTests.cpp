/*
 * Drives the save watcher of a downloaded working copy through the workflow fixture. A test writes
 * the working copy, hands the folder's stream a burst of events, joins the event threads, runs the
 * main loop, and then counts the versions the fake cloud holds. The first tests use the fixture's
 * injected stream and a replaceable thread starter. The inotify tests write real files, renames
 * and partial saves, and poll the loop until the upload lands. The expected rules are one upload
 * per change of content, none for content equal to the recorded SHA-1, failed uploads copied to
 * the desktop, and a busy file id asked to look again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <set>
#include <system_error>

#include "Lirvane/ControlTimestamp.h"
#include "Lirvane/Messages.h"
#include "Lirvane/NUVCacheFileScanner.h"
#include "Lirvane/tests/WorkflowFixture.h"
#include "platform/linux/InotifyEventStreams.h"

namespace nuv::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

class SaveWatcherTest : public WorkflowTest {
protected:
    // Dereferences the returned optional, so the id must already have a document folder.
    std::filesystem::path folder(const std::string& id) { return *ops.fileDocumentFolderPathByFileId(id); }
    // A freshly downloaded file is expected at 1 version; each accepted upload adds one.
    std::size_t versions(const std::string& id) { return cloud->file(id)->versions.size(); }
    void deliver(const std::string& id, int events = 1) {
        streams->deliver(folder(id), events);
        // Joins the event threads before the loop runs, so whatever they queued is on the loop
        // when runPending drains it; checking versions without this order would see nothing.
        DirectoryWatcher::waitForEventThreads();
        loop->runPending();
    }
    // Records `lastSaved` (kept to whole seconds) and dates the working copy `modified`.
    void times(const std::string& id, Clock::time_point lastSaved, Clock::time_point modified) {
        // The formatted timestamp keeps whole seconds, so a lastSaved of second + 900ms is
        // recorded as second itself.
        ops.saveControl(id, kTimestampControlFieldName, plist::Value(formatControlTimestamp(lastSaved)));
        const auto path = workingCopy(id);
        // last_write_time takes a file_time_type, hence the conversion from the system clock.
        std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(modified));
    }
};

// Three events for one save give one upload (versions 1 to 2) and leave the file id out of the
// processing list; two more events with unchanged content add nothing.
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

TEST_F(SaveWatcherTest, AChangedContentIsUploadedHoweverCloseToTheLastRecordedSave) {
    // A modification date at or within a second of the recorded save decides
    // nothing: a second save right after an upload is a save all the same.
    const std::string id = downloaded("Report.docx", "v1");
    // A whole second 60 s back, so every offset below, even -5000ms, still lies in the past.
    const auto second = std::chrono::floor<std::chrono::seconds>(Clock::now()) - 60s;
    // Working-copy dates around the recorded second: 900ms falls inside it, 1000ms and 1200ms just
    // after it, -5000ms well before it. Each round's content differs, so each still uploads.
    const std::chrono::milliseconds offsets[] = {1000ms, 900ms, -5000ms, 1200ms};
    std::size_t expected = 1;
    int n = 0;
    for (const auto after : offsets) {
        save(id, "content " + std::to_string(n++));
        times(id, second + 900ms, second + after);  // recorded as the whole second
        deliver(id);
        // One more version per round: after the four rounds, versions is 5.
        EXPECT_EQ(versions(id), ++expected) << after.count();
    }
    // Same content as the last round with a date after the record: only the SHA-1 match is left to
    // hold the count at 5.
    times(id, second + 900ms, second + 1000ms);
    deliver(id);
    EXPECT_EQ(versions(id), expected) << "the same content is not sent twice";
}

// A delivery of any number of events is expected to start at most one thread. If that thread
// cannot start, the save is picked up by a retry after kThreadRetryDelay.
TEST_F(SaveWatcherTest, OneDeliveryIsOneThreadAndAThreadThatCannotStartLosesNoSave) {
    const std::string id = downloaded("Report.docx", "v1");
    std::atomic<int> started{0};
    bool failNext = true;
    DirectoryWatcher::setThreadStarter([&](std::function<void()> work) {
        // std::exchange returns true only on the first call, so only the first thread start throws
        // EAGAIN.
        if (std::exchange(failNext, false)) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
        ++started;
        std::thread(std::move(work)).detach();
    });
    save(id, "saved");
    deliver(id, 200);  // one delivery of 200 events
    EXPECT_EQ(started, 0);
    EXPECT_EQ(versions(id), 1u) << "no thread could start";
    // Advancing the manual loop by the retry delay fires the retry. That retry starts the one
    // thread, whose work is then joined and run on the loop.
    loop->advance(DirectoryWatcher::kThreadRetryDelay);
    DirectoryWatcher::waitForEventThreads();
    loop->runPending();
    EXPECT_EQ(started, 1);
    EXPECT_EQ(versions(id), 2u) << "the retry took the save";
    deliver(id, 50);
    // A later delivery of 50 events adds exactly one more thread.
    EXPECT_EQ(started, 2);
    // Restores the default thread starter for later tests.
    DirectoryWatcher::setThreadStarter(nullptr);
}

// With token scope file, a failed upload is expected to raise an alert and copy the save to the
// desktop while the working copy stays watched. The next save also goes to the desktop, under the
// next free name.
TEST_F(SaveWatcherTest, SavesAfterADesktopSaveAreWatchedAndFollowItToTheDesktop) {
    const std::string id = downloaded("Report.docx", "v1", "file");
    save(id, "first");
    // The next upload request answers 500, so the first save never reaches the cloud.
    cloud->failNext({.status = 500, .endpoint = "upload"});
    deliver(id);
    ASSERT_EQ(alertsShown().size(), 1u);
    EXPECT_TRUE(watchers.watcherForFileId(id)) << "the working copy stays watched";
    save(id, "second", 10s);
    deliver(id);
    EXPECT_EQ(alertsShown().size(), 2u);
    EXPECT_EQ(desktopFiles(), (std::vector<std::string>{"Report (1).docx", "Report.docx"}));
    // Neither save was uploaded, so the cloud holds only the downloaded version.
    EXPECT_EQ(versions(id), 1u);
}

// A SHA-1 filter with a date holds back the content it names while the working copy's date is less
// than a second from it. A filter with no date holds that content back at any date. Here -999ms
// and 500ms are held, while exactly 1s uploads.
TEST_F(SaveWatcherTest, TheFilterAndTheContentTest) {
    const std::string id = downloaded("Report.docx", "v1");
    // Property-list dates keep whole seconds.
    const auto base = std::chrono::floor<std::chrono::seconds>(Clock::now()) - 60s;
    // The working copy gets exactly the content whose SHA-1 the filter names.
    save(id, "from the extension");
    const std::string sha1 = Encryption::calculateSHA1ofData(std::string("from the extension"));
    // Each case gives the filter date as an offset from base, the working-copy date offset, and
    // whether an upload is expected.
    struct Case {
        std::optional<Clock::duration> filterOffset;  // nothing: the empty text
        Clock::duration modifiedOffset;
        bool uploads;
    } cases[] = {{std::nullopt, 10s, false}, {Clock::duration(0), 500ms, false},
                 {Clock::duration(0), -999ms, false}, {Clock::duration(0), 1s, true}};
    std::size_t expected = 1;
    for (const Case& c : cases) {
        // Rewrites the filter each round with the same SHA-1; only its date changes.
        ops.addSha1FilterToControl(id, sha1, c.filterOffset ? std::optional(base + *c.filterOffset) : std::nullopt);
        // The recorded save sits 10 s before base, so the working copy always looks newer than the
        // last save and only the filter decides.
        times(id, base - 10s, base + c.modifiedOffset);
        deliver(id);
        // The bool adds 0 or 1. Only the last case uploads, so expected ends at 2.
        expected += c.uploads;
        ASSERT_EQ(versions(id), expected);
        // Stops at the first upload; from then on the content's SHA-1 is the recorded one, and
        // later cases would test that instead of the filter.
        if (c.uploads) break;
    }
    times(id, base - 10s, base + 30s);
    deliver(id);
    EXPECT_EQ(versions(id), expected) << "content equal to the recorded SHA-1 is not uploaded";
}

// Events for a file id already held in the processing list upload nothing but mark it for another
// look. The holder's first finishFileId returns false and the second returns true and releases it.
TEST_F(SaveWatcherTest, EventsWhileTheFileIsProcessedAskForAnotherLookAndMissingDocumentsUploadNothing) {
    const std::string id = downloaded("Report.docx", "v1");
    save(id, "saved");
    ASSERT_TRUE(processing.addFileIdIfAbsent(id));
    deliver(id, 2);
    EXPECT_EQ(versions(id), 1u);
    EXPECT_FALSE(processing.finishFileId(id)) << "the one holding the file id is asked to look again";
    EXPECT_TRUE(processing.finishFileId(id));
    EXPECT_FALSE(processing.containsFileId(id));
    // With the working copy gone, a delivery uploads nothing and raises no alert.
    std::filesystem::remove(workingCopy(id));
    deliver(id);
    EXPECT_EQ(versions(id), 1u);
    EXPECT_TRUE(alertsShown().empty());

    // A watcher made for an empty file id is expected not to start watching.
    auto orphan = DirectoryWatcher::init("", editing());
    orphan->initializeEventStream();
    EXPECT_FALSE(orphan->isWatching());
}

// Uses the real inotify stream: the download creates a watcher, and a save made by writing a
// temporary file and renaming it over the working copy is uploaded.
TEST_F(SaveWatcherTest, ARenameOverTheDocumentIsSeenThroughInotify) {
    auto inotify = std::make_shared<InotifyEventStreams>(loop);
    EditingServices services = editing();
    services.eventStreams = inotify;
    const std::string id = fileWithTokens("Report.docx", "v1");
    // Drops any old document folder and sets token scope to folder, so the download makes a fresh
    // folder and the watcher checked below.
    removeDocumentFolderByFileId(ops, id);
    ops.saveControl(id, kTokenScopeControlFieldName, plist::Value("folder"));
    std::make_shared<NUVRemoteFileOperations>(services)->downloadFileForFileID(id);
    auto watcher = watchers.watcherForFileId(id);
    ASSERT_TRUE(watcher);
    // A second watcher of the same folder that goes away leaves the first one watching.
    auto second = DirectoryWatcher::init(id, services);
    second->initializeEventStream();
    second->stopEventStream();

    std::this_thread::sleep_for(1100ms);  // past the recorded whole second
    // The temporary file sits in the watched folder, so the rename happens within one directory.
    const auto temporary = folder(id) / ".~lock.Report.docx#";
    std::ofstream(temporary, std::ios::binary) << "saved by rename";
    std::filesystem::rename(temporary, workingCopy(id));
    const auto end = std::chrono::steady_clock::now() + 10s;
    // Polls for up to 10 s, running the loop every 20 ms, because inotify events arrive on their
    // own threads.
    while (versions(id) < 2 && std::chrono::steady_clock::now() < end) {
        loop->runPending();
        std::this_thread::sleep_for(20ms);
    }
    DirectoryWatcher::waitForEventThreads();
    EXPECT_EQ(versions(id), 2u);
    EXPECT_EQ(currentContent(id), "saved by rename");
    // Removes the inotify watchers before the fixture's teardown runs.
    watchers.removeAllWatchers();
}

// The whole road over the real file-system stream, as an editor drives it.
class InotifySaveWatcherTest : public SaveWatcherTest {
protected:
    // Each test gets its own inotify stream bound to the fixture's loop.
    void SetUp() override {
        SaveWatcherTest::SetUp();
        inotify = std::make_shared<InotifyEventStreams>(loop);
    }
    void TearDown() override {
        // Watchers go first, so none is left on the stream when the base fixture tears down.
        watchers.removeAllWatchers();
        SaveWatcherTest::TearDown();
    }
    EditingServices services() {
        EditingServices s = editing();
        s.eventStreams = inotify;
        // Every watcher made from these services gets a default-constructed SaveQuietRule.
        s.saveQuiet = SaveQuietRule{};
        return s;
    }
    // Makes a file with tokens, drops any old document folder, sets the token scope (folder unless
    // given) and downloads it. This leaves a watched working copy at version 1.
    std::string opened(const std::string& name, const std::string& scope = "folder") {
        const std::string id = fileWithTokens(name, "v1");
        removeDocumentFolderByFileId(ops, id);
        ops.saveControl(id, kTokenScopeControlFieldName, plist::Value(scope));
        std::make_shared<NUVRemoteFileOperations>(services())->downloadFileForFileID(id);
        return id;
    }
    // Runs the main loop until `done` holds (at most 60 s), then lets the event threads end.
    template <class Done>
    bool runUntil(Done done) {
        // The 60 s cap ends a test whose condition never holds; the loop is polled every 20 ms.
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < end) {
            loop->runPending();
            std::this_thread::sleep_for(20ms);
        }
        // Whether done() held or time ran out, the event threads are joined and the loop drained
        // once more, so late uploads count before the final check.
        DirectoryWatcher::waitForEventThreads();
        loop->runPending();
        return done();
    }
    std::size_t savedNotices() {
        std::size_t saved = 0;
        // Each notice whose title is the saved-notification title adds 1.
        for (const auto& p : posted->posted()) saved += p.title == Messages::getFileSavedNotificationTitle();
        return saved;
    }
    std::shared_ptr<InotifyEventStreams> inotify;
};

// One descriptor writes eight parts 250 ms apart, about 2 s in all. Only the whole content may be
// uploaded, as one new version with one saved notice.
TEST_F(InotifySaveWatcherTest, AnInPlaceSaveWrittenInPartsIsSentWholeAndOnce) {
    const std::string id = opened("Notes.txt");
    std::string whole;
    {
        // One open file, written in eight parts over about two seconds.
        std::ofstream out(workingCopy(id), std::ios::binary | std::ios::trunc);
        for (int part = 0; part < 8; ++part) {
            // Each part is a header line plus 4096 'x' and a newline, so the file grows by about 4
            // kB per part.
            const std::string bytes = "part " + std::to_string(part) + " " + std::string(4096, 'x') + "\n";
            out << bytes << std::flush;
            whole += bytes;
            std::this_thread::sleep_for(250ms);
            // Runs the loop between parts, so a watcher acting on a partial file would get the
            // chance to upload it.
            loop->runPending();
        }
    }
    ASSERT_TRUE(runUntil([&] { return currentContent(id) == whole; })) << "the whole save reaches the service";
    EXPECT_EQ(versions(id), 2u) << "no half-written version was sent";
    int saved = 0;
    for (const auto& p : posted->posted()) saved += p.title == Messages::getFileSavedNotificationTitle();
    EXPECT_EQ(saved, 1);
}

// Editors that write saves in place, in parts: no version on the service is
// a part of a save, and each stored save is announced once.
TEST_F(InotifySaveWatcherTest, NoVersionHoldsAPartOfASaveWrittenInPlace) {
    // Each case gives the saves, the parts per save and two pauses. The first case makes 20 saves
    // of 2 parts over about 20 × (100 + 100) ms = 4 s.
    struct Case {
        const char* name;
        int saves;
        int parts;                            // of each save, through one descriptor
        std::chrono::milliseconds partPause;  // between the parts of a save
        std::chrono::milliseconds savePause;  // between one save's close and the next
    };
    const Case cases[] = {
        {"a save every 200 ms, each in two parts", 20, 2, 100ms, 100ms},
        {"one save in four parts 1.5 s apart", 1, 4, 1500ms, 0ms},
        {"one save written for 12 s by a writer that keeps the file open", 1, 40, 300ms, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh working copy per case, so each case starts at version 1.
        const std::string id = opened("Notes.txt");
        std::this_thread::sleep_for(1100ms);  // past the recorded whole second
        // Allowed SHA-1s: the downloaded version, then each complete save built the same way the
        // editor thread will write it.
        std::set<std::string> wholeSaves{cloud->file(id)->versions.front().sha1};
        std::string last;
        for (int save = 0; save < c.saves; ++save) {
            // Rebuilt on each save, so after the loop last holds the final save.
            last.clear();
            for (int part = 0; part < c.parts; ++part)
                last += fmt::format("save {} part {}\n{}\n", save, part, std::string(4096, 'x'));
            wholeSaves.insert(Encryption::calculateSHA1ofData(last));
        }
        // Notices from earlier cases stay posted, so only those added from here count.
        const std::size_t noticesBefore = savedNotices();
        std::atomic<bool> written{false};
        // The editor writes on its own thread while the main thread runs the loop, so uploads can
        // happen between parts.
        std::thread editor([&] {
            for (int save = 0; save < c.saves; ++save) {
                // trunc empties the file at each open, so a reader during a save sees only a
                // prefix of it.
                std::ofstream out(workingCopy(id), std::ios::binary | std::ios::trunc);
                for (int part = 0; part < c.parts; ++part) {
                    if (part > 0) std::this_thread::sleep_for(c.partPause);
                    out << fmt::format("save {} part {}\n{}\n", save, part, std::string(4096, 'x')) << std::flush;
                }
                out.close();
                std::this_thread::sleep_for(c.savePause);
            }
            written = true;
        });
        const bool arrived = runUntil([&] { return written && currentContent(id) == last; });
        editor.join();
        ASSERT_TRUE(arrived) << "the last save reaches the service";
        const auto stored = cloud->file(id)->versions;
        // Version 0 is the download; every later version must hold one whole save.
        for (std::size_t v = 1; v < stored.size(); ++v)
            EXPECT_TRUE(wholeSaves.count(stored[v].sha1)) << "version " << v + 1 << " of " << stored.size()
                                                          << " holds a part of a save (" << stored[v].size
                                                          << " bytes)";
        const std::size_t notices = savedNotices() - noticesBefore;
        EXPECT_GE(notices, 1u);
        // At least one notice, and no more than one per uploaded version.
        EXPECT_LE(notices, stored.size() - 1) << "a notice for a version that does not hold a finished save";
        // A single save, however slow or long, is expected to give exactly one upload.
        if (c.saves == 1) {
            EXPECT_EQ(stored.size(), 2u);
        }
    }
}

// With file scope, the first upload answers 500 after 1.5 s. A second save made while that upload
// runs is expected on the desktop beside the first, with its SHA-1 recorded.
TEST_F(InotifySaveWatcherTest, ASaveMadeWhileAFailingUploadRunsIsKept) {
    const std::string id = opened("Report.docx", "file");
    cloud->failNext({.status = 500, .endpoint = "upload", .delay = 1500ms});
    auto saveByRename = [&](const std::string& content) {
        const auto temporary = folder(id) / ".~lock.Report.docx#";
        std::ofstream(temporary, std::ios::binary) << content;
        std::filesystem::rename(temporary, workingCopy(id));
    };
    saveByRename("first");
    // Waits until an upload request has been sent, so the second save lands while the failing
    // upload is still in flight.
    ASSERT_TRUE(runUntil([&] {
        for (const auto& r : cloud->requests())
            if (r.endpoint == "upload") return true;
        return false;
    }));
    saveByRename("second, while the first was sent");
    ASSERT_TRUE(runUntil([&] { return desktopFiles().size() == 2; }));
    // The first save takes the plain name and the second the numbered one.
    EXPECT_EQ(contentOf(ops.desktopFolder() / "Report.docx"), "first");
    EXPECT_EQ(contentOf(ops.desktopFolder() / "Report (1).docx"), "second, while the first was sent");
    EXPECT_EQ(recordField(id, kSHA1ControlFieldName),
              Encryption::calculateSHA1ofData(std::string("second, while the first was sent")));
}

// A file saved beside the working copy under another name. When the cache scanner finds the folder
// expired, it is expected to copy that newest file to the desktop, remove the folder and alert,
// uploading nothing.
TEST_F(InotifySaveWatcherTest, ASaveAsBesideTheWorkingCopyReachesTheDesktopBeforeTheFolderGoes) {
    const std::string id = opened("Report.docx");
    std::ofstream(folder(id) / "Report, final.docx", std::ios::binary) << "saved as";
    // The watcher sees the new file and finds the working copy unchanged.
    const auto settled = std::chrono::steady_clock::now() + 2s;
    // Only lets 2 s pass while the loop runs; the result is ignored because the condition is the
    // clock alone.
    runUntil([&] { return std::chrono::steady_clock::now() > settled; });
    // Expired: the newest file of the folder is as old as the working copy.
    for (const auto& file : {workingCopy(id), folder(id) / "Report, final.docx"})
        std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - 8 * 24h);
    // One scan, then one run of the loop for what it posted.
    NUVCacheFileScanner(services()).scanExistingFiles();
    loop->runPending();
    EXPECT_FALSE(std::filesystem::exists(folder(id)));
    EXPECT_EQ(desktopFiles(), std::vector<std::string>{"Report, final.docx"});
    EXPECT_EQ(contentOf(ops.desktopFolder() / "Report, final.docx"), "saved as");
    ASSERT_EQ(alertsShown().size(), 1u);
    EXPECT_EQ(alertsShown()[0].content.message,
              Messages::getUploadFailedFileCopiedToDesktopErrorMessage("Report, final.docx"));
    EXPECT_EQ(versions(id), 1u);
}

}  // namespace
}  // namespace nuv::testing
