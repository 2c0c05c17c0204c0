/*
 * Tests inotify-backed folder event streams driven through a ManualRunLoop that the test runs by
 * hand. startStream takes a folder, a latency and a handler, and returns 0 when the folder cannot
 * be watched. Deliveries reach the handler only when runPending runs the loop's queued tasks on
 * the thread marked as main. Each test gets a fresh fixture with its own temporary folder, loop
 * and streams. The tests check that a burst of changes becomes one delivery, that a file is held
 * back while its writer still has it open, that renames are reported, and that streams on one
 * folder are independent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/linux/InotifyEventStreams.h"
#include "platform/testing/ManualRunLoop.h"
#include "platform/testing/TestFolders.h"

namespace nuv::testing {
namespace {

using namespace std::chrono_literals;

class InotifyTest : public ::testing::Test {
protected:
    // Marks the test thread as main, so isMainThread inside handlers refers to it.
    InotifyTest() { loop->setMainThread(); }

    // Runs the main loop's tasks until `deliveries` has `count` entries or 5 s pass.
    void waitFor(const std::vector<std::vector<FileSystemEvent>>& deliveries, std::size_t count) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (deliveries.size() < count && std::chrono::steady_clock::now() < end) {
            loop->runPending();
            // The short sleep between loop runs keeps the wait from spinning while events are
            // pending.
            std::this_thread::sleep_for(10ms);
        }
    }
    void write(const std::string& name, const std::string& content) {
        std::ofstream(dir.path() / name, std::ios::binary) << content;
    }

    TemporaryDirectory dir{"nuv-inotify"};
    std::shared_ptr<ManualRunLoop> loop = std::make_shared<ManualRunLoop>();
    // Declared after loop because members are built in declaration order, so the loop exists when
    // the streams are constructed.
    InotifyEventStreams streams{loop};
};

TEST_F(InotifyTest, ChangesOfOneLatencyWindowArriveAsOneDeliveryOnTheMainLoop) {
    std::vector<std::vector<FileSystemEvent>> deliveries;
    bool onMain = true;
    ASSERT_NE(streams.startStream(dir.path(), 300ms, [&](const auto& events) {
        onMain = onMain && loop->isMainThread();
        deliveries.push_back(events);
    }), 0u);
    write("a.txt", "1");
    write("a.txt", "22");
    write("b.txt", "3");
    waitFor(deliveries, 1);
    // After the first delivery, waits past the 300 ms latency again and runs the loop. This shows
    // that no second delivery follows for the same burst.
    std::this_thread::sleep_for(400ms);
    loop->runPending();
    ASSERT_EQ(deliveries.size(), 1u) << "one save's burst is one delivery";
    EXPECT_TRUE(onMain);
    EXPECT_GE(deliveries[0].size(), 3u);
    EXPECT_EQ(deliveries[0].front().path, dir.path() / "a.txt");
    EXPECT_NE(deliveries[0].front().flags & FileSystemEvent::kItemCreated, 0u);
    // Event ids rise in arrival order within a delivery.
    EXPECT_LT(deliveries[0].front().id, deliveries[0].back().id);
}

TEST_F(InotifyTest, AFileStillBeingWrittenIsDeliveredOnceTheWriterClosesIt) {
    std::vector<std::vector<FileSystemEvent>> deliveries;
    ASSERT_NE(streams.startStream(dir.path(), 1000ms, [&](const auto& events) { deliveries.push_back(events); }), 0u);
    const auto started = std::chrono::steady_clock::now();
    {
        // Written in parts over longer than the latency, with short pauses.
        std::ofstream out(dir.path() / "Notes.txt", std::ios::binary);
        for (int part = 0; part < 8; ++part) {
            out << std::string(1024, 'x') << std::flush;
            std::this_thread::sleep_for(200ms);
            // Runs the loop during each pause, so a delivery made while writing would be caught by
            // the check below.
            loop->runPending();
        }
        EXPECT_TRUE(deliveries.empty()) << "nothing while the writer is still at it";
    }
    const auto closed = std::chrono::steady_clock::now();
    waitFor(deliveries, 1);
    ASSERT_EQ(deliveries.size(), 1u);
    // The writes spanned at least 8 × 200 ms = 1600 ms, longer than the 1000 ms latency. A rule
    // based on latency alone would therefore have delivered during the writing.
    EXPECT_GE(closed - started, 1500ms);
    EXPECT_NE(deliveries[0].back().flags & FileSystemEvent::kItemModified, 0u);
}

TEST_F(InotifyTest, ARenameOverTheDocumentIsSeen) {
    write("Report.docx", "old");
    std::vector<std::vector<FileSystemEvent>> deliveries;
    ASSERT_NE(streams.startStream(dir.path(), 100ms, [&](const auto& e) { deliveries.push_back(e); }), 0u);
    write(".~tmp123", "new");
    std::filesystem::rename(dir.path() / ".~tmp123", dir.path() / "Report.docx");
    waitFor(deliveries, 1);
    ASSERT_FALSE(deliveries.empty());
    bool renamedIn = false;
    for (const auto& d : deliveries)
        for (const auto& e : d)
            renamedIn |= e.path == dir.path() / "Report.docx" && (e.flags & FileSystemEvent::kItemRenamed);
    EXPECT_TRUE(renamedIn);
}

TEST_F(InotifyTest, StoppingOneStreamOfAFolderLeavesTheOtherWatching) {
    std::vector<std::vector<FileSystemEvent>> first, second;
    const auto a = streams.startStream(dir.path(), 50ms, [&](const auto& e) { first.push_back(e); });
    const auto b = streams.startStream(dir.path(), 50ms, [&](const auto& e) { second.push_back(e); });
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    streams.stopStream(a);
    streams.stopStream(a);  // twice is harmless
    write("x", "1");
    waitFor(second, 1);
    EXPECT_EQ(second.size(), 1u);
    EXPECT_TRUE(first.empty());

    // A delivery already handed to the main loop is dropped once its stream stops.
    write("y", "2");
    // Waits past the 50 ms latency so that the delivery for "y" is queued on the loop before
    // stream b stops.
    std::this_thread::sleep_for(300ms);
    streams.stopStream(b);
    loop->runPending();
    EXPECT_EQ(second.size(), 1u);
}

TEST_F(InotifyTest, AFolderThatCannotBeWatchedGivesNoStream) {
    EXPECT_EQ(streams.startStream(dir.path() / "missing", 50ms, [](const auto&) {}), 0u);
    write("file", "x");
    // A regular file is refused like a missing path.
    EXPECT_EQ(streams.startStream(dir.path() / "file", 50ms, [](const auto&) {}), 0u) << "not a folder";
}

}  // namespace
}  // namespace nuv::testing
