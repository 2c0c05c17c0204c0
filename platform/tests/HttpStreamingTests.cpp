// Bodies that do not fit in memory: answers streamed to a file, request bodies
// streamed from one, the cap on bodies held in memory and the default limit.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/linux/CurlHttpClient.h"
#include "platform/testing/LoopbackHttpServer.h"
#include "platform/tests/HttpTestSupport.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;
namespace fs = std::filesystem;

using Result = testing::HttpResult;
using testing::get;
using testing::run;

// The reply has no literal body. The server produces patternLength bytes of its pattern, which
// tests compare with LoopbackHttpServer::pattern of the same length.
Reply patternReply(std::uint64_t length) {
    Reply reply;
    reply.patternLength = length;
    return reply;
}

// Reads the whole file as raw bytes. If the file cannot be opened, the result is an empty string.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opens with truncation, so afterwards the file holds exactly `bytes`, whatever it held before.
void write(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// Returns the folder's file names sorted, so any leftover partial or temporary file shows up as an
// extra entry in the comparison.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(HttpStreaming, ADownloadGoesToItsFileNotToMemory) {
    testing::TemporaryDirectory folder;
    const fs::path target = folder.path() / "large.bin";
    // 3 MiB + 17 = 3145745 bytes, three times the memory limit below; the extra 17 keeps the
    // length off a power of two.
    constexpr std::uint64_t kLength = 3 * 1024 * 1024 + 17;
    LoopbackHttpServer server([&](const auto&) { return patternReply(kLength); });
    HttpTransfer transfer;
    transfer.downloadFile = target;
    transfer.memoryLimit = 1024 * 1024;  // the file is not bound by it
    // Holds the latest (received, expected) pair; only the final call's values are checked.
    std::pair<std::int64_t, std::int64_t> last{};
    transfer.progress = [&](std::int64_t received, std::int64_t expected) { last = {received, expected}; };

    Result result = run(get(server.url("/file")), transfer);

    ASSERT_EQ(result.outcome, HttpOutcome::Completed) << result.error.description();
    EXPECT_EQ(result.response.status, 200);
    EXPECT_TRUE(result.response.savedToFile);
    EXPECT_TRUE(result.response.body.empty());
    EXPECT_EQ(result.response.downloadedLength, std::int64_t(kLength));
    // The last progress report gives the full length both as received and as expected.
    EXPECT_EQ(last, std::make_pair(std::int64_t(kLength), std::int64_t(kLength)));
    EXPECT_TRUE(contents(target) == LoopbackHttpServer::pattern(kLength));
    // After the transfer the folder holds only the target file.
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"large.bin"});  // no temporary left
    // Only the owner read and write bits are set on the downloaded file.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// An empty 200 answer still replaces the old contents "old" with an empty file and sets
// savedToFile.
TEST(HttpStreaming, AnEmptySuccessfulAnswerStillMakesItsFile) {
    testing::TemporaryDirectory folder;
    const fs::path target = folder.path() / "empty";
    write(target, "old");
    LoopbackHttpServer server([](const auto&) { return Reply{}; });
    HttpTransfer transfer;
    transfer.downloadFile = target;
    Result result = run(get(server.url()), transfer);
    ASSERT_EQ(result.outcome, HttpOutcome::Completed) << result.error.description();
    EXPECT_TRUE(result.response.savedToFile);
    EXPECT_EQ(contents(target), "");
}

TEST(HttpStreaming, AFailedOrUnsuccessfulDownloadLeavesTheTargetAsItWas) {
    struct Case {
        std::string what;
        Reply reply;
        HttpOutcome outcome;
        std::string body;  // what the response holds in memory
    };
    Reply notFound;
    notFound.status = 404;
    notFound.body = R"({"error":"no such file"})";
    Reply cut;
    // The raw reply announces 100 bytes but sends only 40, so the body ends short of its
    // Content-Length.
    cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'p');
    Reply stalled;
    stalled.body = std::string(1000, 's');
    // The 3 s pause mid-body exceeds the 500 ms timeLimit set below, so the overall limit runs out
    // after part of the body has arrived.
    stalled.pauseMidBody = 3s;
    // The 404 case completes, and its error body stays in memory instead of going to the file. The
    // two failed cases hold nothing in memory.
    Case cases[] = {
        {"an error status", notFound, HttpOutcome::Completed, notFound.body},
        {"a body cut short", cut, HttpOutcome::Failed, ""},
        {"the overall limit passed mid-body", stalled, HttpOutcome::TimedOut, ""},
    };
    for (const auto& c : cases) {
        testing::TemporaryDirectory folder;
        const fs::path target = folder.path() / "doc.txt";
        // Every case must leave these earlier contents in place.
        write(target, "the old version");
        LoopbackHttpServer server([&](const auto&) { return c.reply; });
        HttpTransfer transfer;
        transfer.downloadFile = target;
        transfer.timeLimit = 500ms;
        Result result = run(get(server.url()), transfer);
        EXPECT_EQ(result.outcome, c.outcome) << c.what << ": " << result.error.description();
        EXPECT_FALSE(result.response.savedToFile) << c.what;
        EXPECT_EQ(result.response.body, c.body) << c.what;
        EXPECT_EQ(contents(target), "the old version") << c.what;
        // No partial or temporary file may remain next to the target.
        EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"doc.txt"}) << c.what;
    }
}

TEST(HttpStreaming, ADownloadIntoAMissingFolderFailsWithAFileError) {
    testing::TemporaryDirectory folder;
    LoopbackHttpServer server([](const auto&) { return patternReply(1000); });
    HttpTransfer transfer;
    // The parent folder does not exist, so the file cannot be created and the error is
    // URLErrorCannotCreateFile.
    transfer.downloadFile = folder.path() / "missing" / "file";
    Result result = run(get(server.url()), transfer);
    EXPECT_EQ(result.outcome, HttpOutcome::Failed);
    EXPECT_EQ(result.error.code, URLErrorCannotCreateFile) << result.error.description();
    EXPECT_FALSE(result.response.savedToFile);
}

// Keeps what a transfer hands over; refuses to begin, or to write past
// `writeLimit` bytes, when told to.
struct RecordingSink final : HttpBodySink {
    // Runs before any body bytes of a successful answer. It counts the call, records the announced
    // length and drops bytes from earlier use. When refuseBegin is set, it reports "no room"
    // through Error::report.
    bool begin(const HttpResponse& head, Error* error) override {
        ++begun;
        announced = head.expectedLength;
        bytes.clear();
        return refuseBegin ? Error::report(error, Error("test", 1, "no room")) : true;
    }
    bool write(std::string_view piece, Error* error) override {
        // Refuses any piece that would take the total past writeLimit. With a limit of 100000,
        // earlier pieces are kept and the piece crossing that mark fails with "disk full".
        if (bytes.size() + piece.size() > writeLimit) return Error::report(error, Error("test", 2, "disk full"));
        bytes += piece;
        return true;
    }
    bool refuseBegin = false;
    // npos means no limit.
    std::size_t writeLimit = std::string::npos;
    int begun = 0;
    // Stays -1 until begin runs.
    std::int64_t announced = -1;
    std::string bytes;
};

TEST(HttpStreaming, ASuccessfulAnswersBodyGoesToTheSinkAsItArrives) {
    constexpr std::uint64_t kLength = 3 * 1024 * 1024 + 17;
    Reply notFound;
    notFound.status = 404;
    notFound.body = R"({"error":"no such file"})";
    LoopbackHttpServer server([&](const auto& request) {
        // The path /missing gets a 404 JSON body; every other path gets a pattern body of kLength.
        return request.target == "/missing" ? notFound : patternReply(kLength);
    });
    const auto fetch = [&](const std::string& path, RecordingSink& sink) {
        HttpTransfer transfer;
        transfer.bodySink = &sink;
        // The 1 MiB cap applies to bodies held in memory; the 3 MiB streamed to the sink must not
        // trip it.
        transfer.memoryLimit = 1024 * 1024;  // the sink's bytes are not bound by it
        return run(get(server.url(path)), transfer);
    };

    RecordingSink sink;
    Result result = fetch("/file", sink);
    ASSERT_EQ(result.outcome, HttpOutcome::Completed) << result.error.description();
    EXPECT_EQ(sink.begun, 1);
    // The expectedLength from the response head reaches the sink in begin.
    EXPECT_EQ(sink.announced, std::int64_t(kLength)) << "the sink is told the announced length";
    EXPECT_TRUE(sink.bytes == LoopbackHttpServer::pattern(kLength));
    EXPECT_TRUE(result.response.body.empty());
    EXPECT_EQ(result.response.downloadedLength, std::int64_t(kLength));

    RecordingSink untouched;
    result = fetch("/missing", untouched);
    EXPECT_EQ(result.response.status, 404);
    EXPECT_EQ(result.response.body, notFound.body) << "an error answer stays in memory";
    // For a non-success status the sink is never begun, and the body is kept in memory instead.
    EXPECT_EQ(untouched.begun, 0);

    // Maps each sink failure to a URL error code: a refused begin gives CannotCreateFile and a
    // refused write gives CannotWriteToFile. In both cases the sink's own message must appear in
    // the error message.
    struct Refusal {
        const char* what;
        bool refuseBegin;
        std::size_t writeLimit;
        std::int64_t code;
    } refusals[] = {{"cannot begin", true, std::string::npos, URLErrorCannotCreateFile},
                    {"cannot write", false, 100000, URLErrorCannotWriteToFile}};
    for (const Refusal& r : refusals) {
        RecordingSink refusing;
        refusing.refuseBegin = r.refuseBegin;
        refusing.writeLimit = r.writeLimit;
        result = fetch("/file", refusing);
        EXPECT_EQ(result.outcome, HttpOutcome::Failed) << r.what;
        EXPECT_EQ(result.error.code, r.code) << r.what << ": " << result.error.description();
        EXPECT_NE(result.error.message.find(r.refuseBegin ? "no room" : "disk full"), std::string::npos) << r.what;
    }
}

TEST(HttpStreaming, ABodyPastTheMemoryCapEndsTheTransferWithAClearError) {
    struct Case {
        std::int64_t cap;  // 0: the default
        std::uint64_t length;
    } cases[] = {{1024 * 1024, 3 * 1024 * 1024},
                 {0, std::uint64_t(kDefaultHttpMemoryLimit) + 1}};
    for (const auto& c : cases) {
        LoopbackHttpServer server([&](const auto&) { return patternReply(c.length); });
        HttpTransfer transfer;
        transfer.memoryLimit = c.cap;
        Result result = run(get(server.url()), transfer);
        // The cap that actually applies, used for the message and size checks below.
        const std::int64_t cap = c.cap ? c.cap : kDefaultHttpMemoryLimit;
        EXPECT_EQ(result.outcome, HttpOutcome::Failed) << cap;
        EXPECT_EQ(result.error.code, URLErrorDataLengthExceedsMaximum) << result.error.description();
        // The message names the cap as "<cap> bytes", for example "1048576 bytes" in the first
        // case.
        EXPECT_NE(result.error.message.find(std::to_string(cap) + " bytes"), std::string::npos)
            << result.error.message;
        // The response keeps exactly cap bytes; in the first case that is 1048576 of the 3145728
        // sent.
        EXPECT_EQ(std::int64_t(result.response.body.size()), cap);
    }
    // A body exactly at the cap is whole.
    LoopbackHttpServer server([](const auto&) { return patternReply(4096); });
    HttpTransfer transfer;
    transfer.memoryLimit = 4096;
    Result result = run(get(server.url()), transfer);
    EXPECT_EQ(result.outcome, HttpOutcome::Completed) << result.error.description();
    // Boundary case: a 4096-byte body under a 4096-byte cap completes whole.
    EXPECT_EQ(result.response.body.size(), 4096u);
}

TEST(HttpStreaming, AnUploadStreamsItsBodyFromAFile) {
    testing::TemporaryDirectory folder;
    const fs::path source = folder.path() / "upload.bin";
    // Writes 3145733 bytes of the pattern (3 MiB + 5) as the upload source.
    const std::string bytes = LoopbackHttpServer::pattern(3 * 1024 * 1024 + 5);
    write(source, bytes);
    LoopbackHttpServer server([](const auto&) { return Reply{}; });
    // Without and with an envelope around the file's bytes (a multipart body).
    const std::pair<std::string, std::string> envelopes[] = {{"", ""}, {"\r\n--b\r\nhead\r\n\r\n", "\r\n--b--\r\n"}};
    for (const auto& [prefix, suffix] : envelopes) {
        for (const char* method : {"PUT", "POST"}) {
            HttpRequest request = get(server.url("/upload"));
            request.method = method;
            request.bodyFile = source;
            request.bodyFilePrefix = prefix;
            request.bodyFileSuffix = suffix;
            // The caller sets Content-Length to 1, but the check below expects the true length of
            // prefix + file + suffix.
            request.headers.set("Content-Length", "1");  // the client's own is sent
            std::pair<std::int64_t, std::int64_t> sent{};
            HttpTransfer transfer;
            transfer.uploadProgress = [&](std::int64_t count, std::int64_t total) { sent = {count, total}; };
            Result result = run(request, transfer);
            ASSERT_EQ(result.outcome, HttpOutcome::Completed) << method << result.error.description();
            const auto received = server.requests().back();
            // With the envelope this is 15 + 3145733 + 9 = 3145757 bytes; without it, only the
            // file's 3145733.
            const std::string expected = prefix + bytes + suffix;
            EXPECT_EQ(received.method, method);
            EXPECT_EQ(received.headers.value("Content-Length"), std::to_string(expected.size()));
            EXPECT_TRUE(received.body == expected) << method << " with prefix " << prefix.size();
            // The last upload progress call reports count equal to total, both being the full sent
            // length.
            EXPECT_EQ(sent, std::make_pair(std::int64_t(expected.size()), std::int64_t(expected.size())));
        }
    }
}

TEST(HttpStreaming, AnUploadFileThatCannotBeReadIsRefusedBeforeAnythingIsSent) {
    testing::TemporaryDirectory folder;
    write(folder.path() / "file", "x");
    LoopbackHttpServer server([](const auto&) { return Reply{}; });
    struct Case {
        std::string what;
        fs::path file;
        std::string body;
        std::int64_t code;
    } cases[] = {
        {"missing", folder.path() / "missing", "", URLErrorFileDoesNotExist},
        {"a folder", folder.path(), "", URLErrorFileDoesNotExist},
        {"both a body and a file", folder.path() / "file", "body", URLErrorUnknown},
    };
    for (const auto& c : cases) {
        HttpRequest request = get(server.url());
        request.method = "PUT";
        request.bodyFile = c.file;
        request.body = c.body;
        Result result = run(request);
        EXPECT_EQ(result.outcome, HttpOutcome::Failed) << c.what;
        EXPECT_EQ(result.error.code, c.code) << c.what << ": " << result.error.description();
    }
    // None of the three refused requests reached the server.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(HttpStreaming, AnUploadFileThatShrinksWhileSentFailsTheTransfer) {
    testing::TemporaryDirectory folder;
    const fs::path source = folder.path() / "shrinking.bin";
    write(source, LoopbackHttpServer::pattern(64 * 1024 * 1024));
    LoopbackHttpServer server([](const auto&) { return Reply{}; });
    HttpRequest request = get(server.url());
    request.method = "PUT";
    request.bodyFile = source;
    HttpTransfer transfer;
    transfer.uploadProgress = [&](std::int64_t count, std::int64_t) {
        // On the first progress report with a positive count, the source is cut to 1 MiB. The file
        // then ends before its announced length, and the transfer fails with
        // RequestBodyStreamExhausted.
        if (count > 0) ::truncate(source.c_str(), 1024 * 1024);
    };
    Result result = run(request, transfer);
    EXPECT_EQ(result.outcome, HttpOutcome::Failed);
    EXPECT_EQ(result.error.code, URLErrorRequestBodyStreamExhausted) << result.error.description();
}

TEST(HttpStreaming, ATransferThatSetsNoLimitGetsTheDefaultUnlessItStreams) {
    LoopbackHttpServer never([](const auto&) {
        Reply reply;
        reply.never = true;
        return reply;
    });
    const auto start = std::chrono::steady_clock::now();
    // The empty transfer gets the client's default limit, here 300 ms, against a server that never
    // answers.
    Result limited = run(get(never.url()), {}, 300ms);
    EXPECT_EQ(limited.outcome, HttpOutcome::TimedOut);
    EXPECT_EQ(limited.error.code, URLErrorTimedOut);
    // Finishing within 5 s shows the 300 ms limit ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // A download sets its own limit; without one only the idle limit holds.
    testing::TemporaryDirectory folder;
    LoopbackHttpServer slow([](const auto&) {
        Reply reply;
        reply.body = std::string(1000, 'b');
        // The 800 ms pause outlasts the 300 ms default, so completion shows that the default did
        // not apply to a file download.
        reply.pauseMidBody = 800ms;
        return reply;
    });
    HttpTransfer download;
    download.downloadFile = folder.path() / "slow";
    Result streamed = run(get(slow.url()), download, 300ms);
    EXPECT_EQ(streamed.outcome, HttpOutcome::Completed) << streamed.error.description();
    EXPECT_TRUE(streamed.response.savedToFile);

    HttpTransfer unlimited;
    // kNoHttpTimeLimit also lifts the default for an in-memory transfer.
    unlimited.timeLimit = kNoHttpTimeLimit;
    Result none = run(get(slow.url()), unlimited, 300ms);
    EXPECT_EQ(none.outcome, HttpOutcome::Completed) << none.error.description();
}

}  // namespace
}  // namespace nuv
