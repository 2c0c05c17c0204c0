#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Lirvane/SaveQuiet.h"
#include "Lirvane/OpenWriters.h"
#include "Lirvane/RemovalGate.h"
#include "platform/FileIO.h"
#include "platform/testing/OtherUser.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// An editor writing a save in place: `parts` pieces with `pause` between
// them, through one descriptor kept open throughout (and, given `release`,
// after the last part until it counts down), or reopening the file for each
// part. `started` counts down after the first part.
struct InPlaceSave {
    int parts = 4;
    std::chrono::milliseconds pause = 100ms;
    bool oneDescriptor = true;
};

std::string partText(int part) { return std::string(4096, static_cast<char>('a' + part)); }

std::string wholeSave(const InPlaceSave& save) {
    std::string whole;
    for (int part = 0; part < save.parts; ++part) whole += partText(part);
    return whole;
}

void writeSave(const fs::path& file, const InPlaceSave& save, std::latch& started, std::latch* release = nullptr) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    for (int part = 0; part < save.parts; ++part) {
        if (!fd) fd = UniqueFd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        const std::string text = partText(part);
        ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        if (!save.oneDescriptor) fd.reset();
        if (part == 0) started.count_down();
        if (part + 1 < save.parts) std::this_thread::sleep_for(save.pause);
    }
    if (release) release->wait();
}

TEST(SaveQuiet, AReadLeaseTellsWhetherAWriterHoldsTheFileOpen) {
    testing::TemporaryDirectory root("save-quiet");
    const fs::path file = root.path() / "Report.docx";
    std::ofstream(file) << "saved";
    EXPECT_EQ(probeOpenWriter(file), OpenWriter::None);
    {
        UniqueFd writer(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
        EXPECT_EQ(probeOpenWriter(file), OpenWriter::Present);
        UniqueFd reader(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(probeOpenWriter(file), OpenWriter::Present);
    }
    {
        UniqueFd reader(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(probeOpenWriter(file), OpenWriter::None) << "a reader is no writer";
    }
    // The lease is dropped at once: a writer opening the file later is not held up.
    UniqueFd writer(::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(writer) << "open: " << errno;
    writer.reset();

    // What is not a regular file of its own cannot be told, and never blocks.
    const fs::path fifo = root.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(file, root.path() / "link");
    for (const fs::path& other : {root.path() / "missing", fifo, root.path() / "link", root.path()})
        EXPECT_EQ(probeOpenWriter(other), OpenWriter::Unknown) << other;
}

TEST(SaveQuiet, TheFilesOwnerSeesItsWriterAndAnotherUsersFileIsUnknown) {
    if (!testing::OtherUserProcess::possible()) GTEST_SKIP() << "needs root";
    testing::TemporaryDirectory root("save-quiet");
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    const fs::path own = root.path() / "own.docx";
    const fs::path held = root.path() / "held.docx";
    const fs::path foreign = root.path() / "foreign.docx";
    const fs::path foreignHeldHere = root.path() / "foreign held by the child.docx";
    for (const fs::path& file : {own, held, foreign, foreignHeldHere}) {
        std::ofstream(file) << "saved";
        fs::permissions(file, fs::perms::all);
    }
    ASSERT_EQ(::chown(own.c_str(), testing::kOtherUser, testing::kOtherUser), 0);
    ASSERT_EQ(::chown(held.c_str(), testing::kOtherUser, testing::kOtherUser), 0);
    UniqueFd writer(::open(held.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer);
    UniqueFd foreignWriter(::open(foreign.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(foreignWriter);

    testing::OtherUserProcess child([&] {
        // The writers are this test's, another user's process: the child
        // lets its inherited copies go.
        writer.reset();
        foreignWriter.reset();
        if (probeOpenWriter(own) != OpenWriter::None) return 1;
        if (probeOpenWriter(held) != OpenWriter::Present) return 2;
        if (probeOpenWriter(foreign) != OpenWriter::Unknown) return 3;
        // No lease on another user's file, but this user's own descriptor
        // for writing is seen.
        UniqueFd ownWriter(::open(foreignHeldHere.c_str(), O_WRONLY | O_CLOEXEC));
        if (!ownWriter) return 5;
        if (probeOpenWriter(foreignHeldHere) != OpenWriter::Present) return 6;
        ownWriter.reset();
        if (probeOpenWriter(foreignHeldHere) != OpenWriter::Unknown) return 7;
        // Where no writer can be seen, the gathering time alone decides: a
        // wait for the longer quiet time would outlast the child's limit.
        if (waitForQuietFile(foreign, {std::chrono::milliseconds(50), std::chrono::minutes(5)}) != QuietWait::Quiet) return 4;
        return 0;
    });
    EXPECT_EQ(child.wait(), 0);
}

// Where no lease answers, a process of the user that is not dumpable (an
// ssh-agent: the kernel shows its descriptors to root alone) is passed over
// as another user's is: it does not make every writer Unknown.
TEST(SaveQuiet, AProcessOfTheUserThatIsNotDumpableHidesNoWriter) {
    if (!testing::OtherUserProcess::possible()) GTEST_SKIP() << "needs root";
    testing::TemporaryDirectory root("save-quiet");
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    const fs::path file = root.path() / "Report.docx";
    std::ofstream(file) << "saved";
    ASSERT_EQ(::chown(file.c_str(), testing::kOtherUser, testing::kOtherUser), 0);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);

    testing::OtherUserProcess child([&] {
        setLeasesUnavailableForTesting(true);
        testing::NonDumpableProcess agent;
        if (!agent.ready()) return 10;
        // What makes it one: this user cannot read its descriptors.
        const std::string fds = "/proc/" + std::to_string(agent.pid()) + "/fd";
        UniqueFd folder(::open(fds.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder || errno != EACCES) return 11;
        if (probeOpenWriter(file) != OpenWriter::None) return 1;
        if (!findOpenWriters({{info.st_dev, info.st_ino}}).complete) return 2;
        // Nor does it keep a download from the working copy's place: the
        // guarded replace asks the removal gate, which asks this.
        const std::optional<CheckedItem> checked = CheckedItem::fromDigest(Encryption::digestOfFile(file));
        if (!checked || mayRemove(file, *checked) != RemovalVerdict::Allowed) return 5;
        UniqueFd writer(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
        if (!writer) return 12;
        if (probeOpenWriter(file) != OpenWriter::Present) return 3;
        // Looked at again, it is still passed over.
        writer.reset();
        if (probeOpenWriter(file) != OpenWriter::None) return 4;
        return 0;
    });
    EXPECT_EQ(child.wait(), 0);
}

// The fallback where no lease answers: this user's descriptors, by the
// access mode each was opened with.
TEST(SaveQuiet, AWriteDescriptorOfTheUsersOwnProcessesIsFound) {
    testing::TemporaryDirectory root("save-quiet");
    const fs::path file = root.path() / "Report.docx";
    std::ofstream(file) << "saved";
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(findOpenWriter(info.st_dev, info.st_ino), OpenWriter::None);
    for (const int mode : {O_RDONLY, O_WRONLY, O_RDWR}) {
        UniqueFd fd(::open(file.c_str(), mode | O_CLOEXEC));
        ASSERT_TRUE(fd);
        EXPECT_EQ(findOpenWriter(info.st_dev, info.st_ino), mode == O_RDONLY ? OpenWriter::None : OpenWriter::Present)
            << mode;
    }
    // A writer whose file was deleted or moved still holds that inode.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    fs::rename(file, root.path() / "moved.docx");
    EXPECT_EQ(findOpenWriter(info.st_dev, info.st_ino), OpenWriter::Present);
    // Many items in one look: only the written one is named.
    const fs::path other = root.path() / "Other.docx";
    std::ofstream(other) << "read only";
    struct stat otherInfo {};
    ASSERT_EQ(::stat(other.c_str(), &otherInfo), 0);
    UniqueFd reader(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
    const OpenForWriting found = findOpenWriters({{info.st_dev, info.st_ino}, {otherInfo.st_dev, otherInfo.st_ino}});
    EXPECT_TRUE(found.complete);
    EXPECT_EQ(found.written, (std::set<ItemId>{{info.st_dev, info.st_ino}}));
    EXPECT_EQ(probeOpenWriters({root.path() / "moved.docx", other, root.path() / "missing"}),
              (std::vector<OpenWriter>{OpenWriter::Present, OpenWriter::None, OpenWriter::Unknown}));
}

// A save written in parts is waited for until it is whole: parts with short
// pauses, parts far apart through a descriptor kept open, parts reopened each
// time with short pauses.
TEST(SaveQuiet, ASaveWrittenInPartsIsTakenOnlyWhole) {
    struct Case {
        const char* name;
        InPlaceSave save;
        SaveQuietRule rule;
    };
    const Case cases[] = {
        {"short pauses, one descriptor", {6, 50ms, true}, {500ms, 20s}},
        {"pauses past the gathering time, one descriptor", {4, 600ms, true}, {200ms, 20s}},
        {"short pauses, reopened for each part", {6, 50ms, false}, {500ms, 20s}},
    };
    for (const Case& c : cases) {
        testing::TemporaryDirectory root("save-quiet");
        const fs::path file = root.path() / "Report.docx";
        std::ofstream(file) << "the last save";
        std::latch started(1);
        std::thread editor([&] { writeSave(file, c.save, started); });
        started.wait();
        EXPECT_EQ(waitForQuietFile(file, c.rule), QuietWait::Quiet) << c.name;
        EXPECT_EQ(contentOf(file), wholeSave(c.save)) << c.name;
        editor.join();
    }
}

TEST(SaveQuiet, AWriterThatKeepsTheFileOpenIsWaitedForOnlyTheLongerQuietTime) {
    testing::TemporaryDirectory root("save-quiet");
    const fs::path file = root.path() / "Report.docx";
    std::ofstream(file) << "the last save";
    const InPlaceSave save{2, 100ms, true};
    std::latch started(1);
    std::latch release(1);
    std::thread editor([&] { writeSave(file, save, started, &release); });
    started.wait();
    auto waiting = std::async(std::launch::async, [&] { return waitForQuietFile(file, {100ms, 1500ms}); });
    EXPECT_EQ(waiting.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(probeOpenWriter(file), OpenWriter::Present) << "the editor still holds it";
    EXPECT_EQ(contentOf(file), wholeSave(save));
    release.count_down();
    editor.join();

    // A missing file is not waited for.
    EXPECT_EQ(waitForQuietFile(root.path() / "missing"), QuietWait::Quiet);
}

// A writer that writes more often than the gathering time, through a file it
// keeps open: once the patience is spent a pause of the gathering time is
// enough; without any such pause the wait ends "not quiet" at the deadline.
TEST(SaveQuiet, NoWaitOutlastsTheDeadline) {
    struct Case {
        const char* name;
        std::chrono::milliseconds pauseEvery;  // 0: never pauses
        QuietWait expected;
    };
    const SaveQuietRule rule{200ms, 1500ms, 1500ms, 3s};
    const Case cases[] = {
        {"never pauses", 0ms, QuietWait::NotQuiet},
        {"pauses for the gathering time now and then, file kept open", 700ms, QuietWait::Quiet},
    };
    for (const Case& c : cases) {
        testing::TemporaryDirectory root("save-quiet");
        const fs::path file = root.path() / "Report.docx";
        std::ofstream(file) << "the last save";
        std::atomic<bool> stop{false};
        std::latch started(1);
        std::thread editor([&] {
            UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            auto lastPause = std::chrono::steady_clock::now();
            started.count_down();
            while (!stop) {
                ASSERT_EQ(::write(fd.get(), "x", 1), 1);
                std::this_thread::sleep_for(40ms);
                if (c.pauseEvery > 0ms && std::chrono::steady_clock::now() - lastPause > c.pauseEvery) {
                    std::this_thread::sleep_for(rule.gathering + 150ms);
                    lastPause = std::chrono::steady_clock::now();
                }
            }
        });
        started.wait();
        auto waiting = std::async(std::launch::async, [&] { return waitForQuietFile(file, rule); });
        const bool ended = waiting.wait_for(60s) == std::future_status::ready;
        EXPECT_TRUE(ended) << c.name;
        if (ended) {
            EXPECT_EQ(waiting.get(), c.expected) << c.name;
        }
        stop = true;
        editor.join();
    }

    // A folder's wait ends the same way, and a link in its place is not followed.
    testing::TemporaryDirectory root("save-quiet");
    const fs::path folder = root.path() / "Documents";
    fs::create_directories(folder);
    const fs::path busy = root.path() / "elsewhere.txt";
    std::ofstream(folder / "Report.docx") << "the last save";
    std::ofstream(busy) << "written all the time";
    fs::create_symlink(root.path(), root.path() / "linked");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        UniqueFd fd(::open(busy.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        while (!stop) {
            ASSERT_EQ(::write(fd.get(), "x", 1), 1);
            std::this_thread::sleep_for(40ms);
        }
    });
    // Each wait is bounded as the file rows' are: a regression fails the
    // test instead of holding it.
    auto throughLink = std::async(std::launch::async, [&] { return waitForQuietFolder(root.path() / "linked", rule); });
    auto whole = std::async(std::launch::async, [&] { return waitForQuietFolder(root.path(), rule); });
    const struct {
        const char* name;
        std::future<QuietWait>& waiting;
        QuietWait expected;
    } folderRows[] = {
        {"a link in the folder's place is not walked", throughLink, QuietWait::Quiet},
        {"a folder with a file written all the time", whole, QuietWait::NotQuiet},
    };
    for (const auto& row : folderRows) {
        const bool ended = row.waiting.wait_for(60s) == std::future_status::ready;
        EXPECT_TRUE(ended) << row.name;
        if (ended) {
            EXPECT_EQ(row.waiting.get(), row.expected) << row.name;
        }
    }
    stop = true;
    writer.join();
}

TEST(SaveQuiet, AFolderIsQuietOnceEveryFileAtAnyDepthIs) {
    testing::TemporaryDirectory root("save-quiet");
    const fs::path folder = root.path() / "Documents";
    fs::create_directories(folder / "Drafts" / "Older");
    std::ofstream(folder / "Report.docx") << "saved long ago";
    const fs::path deep = folder / "Drafts" / "Older" / "Report copy.docx";
    std::ofstream(deep) << "the last save";
    fs::create_symlink(deep, folder / "link.docx");
    const InPlaceSave save{4, 500ms, true};
    std::latch started(1);
    std::thread editor([&] { writeSave(deep, save, started); });
    started.wait();
    EXPECT_EQ(waitForQuietFolder(folder, {200ms, 20s}), QuietWait::Quiet);
    EXPECT_EQ(contentOf(deep), wholeSave(save));
    editor.join();

    // A missing folder is quiet.
    EXPECT_EQ(waitForQuietFolder(root.path() / "missing"), QuietWait::Quiet);
}

}  // namespace
}  // namespace nuv
