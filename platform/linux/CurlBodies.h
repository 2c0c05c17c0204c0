#pragma once

// The bodies of a libcurl transfer: where an answer's bytes go (memory under a
// cap, or a file put in place once whole) and a request body read from a file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/FileIO.h"
#include "platform/HttpClient.h"

namespace nuv {

// An error of the URL-loading domain naming the failing URL.
Error urlError(std::int64_t code, const std::string& message, const std::string& url);

// Whether an answer's body comes with a content encoding that is undone
// before it is handed over ("identity" is none).
bool isEncoded(const HttpHeaders& headers);

// Receives the body of the final answer. A 2xx answer to a transfer with a
// body sink goes to the sink, one with a download file to an AtomicFile beside
// it; every other body goes to `response.body`, up to `memoryLimit` bytes.
class AnswerBody {
public:
    AnswerBody(HttpResponse& response, const HttpTransfer& transfer, std::string url);

    // The head of the final answer arrived: what came before is dropped.
    void startAnswer();
    // Keeps `bytes`; false when they cannot be kept (`failure` says why).
    bool append(std::string_view bytes);
    // The transfer completed: puts the download in place (a 2xx answer to a
    // request that was not HEAD). False with `failure` set when that fails.
    bool finish(bool headOnly);

    // Body bytes received from the final answer, wherever they went.
    std::int64_t received() const { return received_; }
    const std::optional<Error>& failure() const { return failure_; }

private:
    bool toSink() const;
    bool toFile() const;
    bool openFile();

    HttpResponse& response_;
    std::filesystem::path downloadFile_;
    HttpBodySink* sink_;
    std::int64_t memoryLimit_;
    std::string url_;
    AtomicFile file_;
    std::int64_t received_ = 0;
    std::optional<Error> failure_;
};

// A request body streamed from a regular file, read while it is sent, with
// bytes held in memory before and after it.
class RequestBodyFile {
public:
    // Opens the file and takes its length. False with `error` filled when
    // it cannot be read or is no regular file.
    bool open(const std::filesystem::path& path, const std::string& url, Error* error,
              std::string prefix = {}, std::string suffix = {});
    // The whole body: prefix, the file's length when it was opened, suffix.
    std::int64_t size() const {
        return static_cast<std::int64_t>(prefix_.size()) + fileSize_ + static_cast<std::int64_t>(suffix_.size());
    }
    // True when the file ended before its length was read.
    bool exhausted() const { return exhausted_; }

    // libcurl's read and seek callbacks; `user` is this object.
    static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* user) noexcept;
    static int seek(void* user, std::int64_t offset, int origin) noexcept;

private:
    UniqueFd fd_;
    std::string prefix_;
    std::string suffix_;
    std::int64_t fileSize_ = 0;
    // The position in the whole body.
    std::int64_t offset_ = 0;
    bool exhausted_ = false;
};

}  // namespace nuv
