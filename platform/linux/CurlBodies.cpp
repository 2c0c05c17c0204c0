/*
 * Sends each answer body where the transfer asked, and feeds a request body to libcurl. AnswerBody
 * is reset by startAnswer at each answer head, takes bytes through append and closes with finish,
 * choosing per answer between a body sink, a download file and memory. Only 2xx answers reach the
 * sink or file, so an error page's text lands in response.body under the memory cap.
 * RequestBodyFile serves libcurl's read and seek callbacks from one running offset over prefix,
 * file and suffix.
 */
#include "platform/linux/CurlBodies.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nuv {

Error urlError(std::int64_t code, const std::string& message, const std::string& url) {
    plist::Dictionary info;
    info["NSErrorFailingURLStringKey"] = url;
    return Error(kURLErrorDomain, code, message, std::move(info));
}

bool isEncoded(const HttpHeaders& headers) {
    const std::optional<std::string> encoding = headers.value("Content-Encoding");
    if (!encoding) return false;
    // Spaces and tabs around the value are ignored and an empty value counts as no encoding; e.g.
    // " Identity " is none, "gzip" is encoded.
    const auto first = encoding->find_first_not_of(" \t");
    if (first == std::string::npos) return false;
    const auto last = encoding->find_last_not_of(" \t");
    return !equalsIgnoringCase(std::string_view(*encoding).substr(first, last - first + 1), "identity");
}

namespace {

// The body's length a head announces, for the bytes handed over: 0 when it
// announces none (or no plain number) or applies a content encoding.
std::int64_t announcedLength(const HttpHeaders& headers) {
    const std::optional<std::string> length = headers.value("Content-Length");
    // With an encoding the announced length counts the encoded bytes, not those handed over, so it
    // is not used.
    if (!length || isEncoded(headers)) return 0;
    const auto first = length->find_first_not_of(" \t");
    const auto last = length->find_last_not_of(" \t");
    if (first == std::string::npos) return 0;
    std::int64_t value = 0;
    const char* end = length->data() + last + 1;
    const auto [stop, failure] = std::from_chars(length->data() + first, end, value);
    // E.g. " 1234 " gives 1234, while "12a", "-5", "0" or a number too large for 64 bits give 0.
    return failure == std::errc() && stop == end && value > 0 ? value : 0;
}

}  // namespace

AnswerBody::AnswerBody(HttpResponse& response, const HttpTransfer& transfer, std::string url)
    : response_(response),
      downloadFile_(transfer.downloadFile),
      sink_(transfer.downloadFile.empty() ? transfer.bodySink : nullptr),
      memoryLimit_(transfer.memoryLimit > 0 ? transfer.memoryLimit : kDefaultHttpMemoryLimit),
      url_(std::move(url)) {}

bool AnswerBody::toSink() const {
    return sink_ && response_.status >= 200 && response_.status < 300;
}

bool AnswerBody::toFile() const {
    return !downloadFile_.empty() && response_.status >= 200 && response_.status < 300;
}

void AnswerBody::startAnswer() {
    // Everything from an earlier answer head on the same transfer is discarded, including a
    // half-written download file.
    response_.body.clear();
    response_.downloadedLength = 0;
    file_.discard();
    received_ = 0;
    response_.expectedLength = announcedLength(response_.headers);
    if (toSink()) {
        Error error;
        // A sink that refuses to begin sets failure_, and every later append then fails at once.
        if (!sink_->begin(response_, &error)) failure_ = urlError(URLErrorCannotCreateFile, error.message, url_);
        return;
    }
    // A body kept in memory gets its announced length at once (up to the cap,
    // and never more than 1 GiB ahead of the bytes), so that a large answer
    // is not copied over and over as it grows.
    constexpr std::int64_t kMostReserved = std::int64_t{1} << 30;
    const std::int64_t announced = response_.expectedLength;
    if (!toFile() && announced > 0) {
        // E.g. 5 GiB announced with a 2 GiB cap reserves 1 GiB.
        response_.body.reserve(static_cast<std::size_t>(std::min({announced, memoryLimit_, kMostReserved})));
    }
}

bool AnswerBody::openFile() {
    Error error;
    // The file is opened lazily, on the first body bytes or at finish, with mode 0600.
    if (file_.open(downloadFile_, 0600, &error)) return true;
    failure_ = urlError(URLErrorCannotCreateFile, error.message, url_);
    return false;
}

bool AnswerBody::append(std::string_view bytes) {
    if (failure_) return false;
    if (toSink()) {
        Error error;
        if (!sink_->write(bytes, &error)) {
            failure_ = urlError(URLErrorCannotWriteToFile, error.message, url_);
            return false;
        }
        received_ += static_cast<std::int64_t>(bytes.size());
        response_.downloadedLength = received_;
        return true;
    }
    if (toFile()) {
        if (!file_.isOpen() && !openFile()) return false;
        Error error;
        if (!file_.write(bytes, &error)) {
            failure_ = urlError(URLErrorCannotWriteToFile, error.message, url_);
            return false;
        }
        received_ += static_cast<std::int64_t>(bytes.size());
        response_.downloadedLength = received_;
        return true;
    }
    // With a 10-byte cap, 8 bytes kept and 5 arriving, room is 2: two bytes are kept, the body is
    // exactly at the cap and the answer fails as too long.
    const auto room = memoryLimit_ - static_cast<std::int64_t>(response_.body.size());
    if (static_cast<std::int64_t>(bytes.size()) > room) {
        response_.body.append(bytes.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(room, 0))));
        received_ = static_cast<std::int64_t>(response_.body.size());
        failure_ = urlError(URLErrorDataLengthExceedsMaximum,
                            "The answer's body is larger than the " + std::to_string(memoryLimit_) +
                                " bytes allowed in memory",
                            url_);
        return false;
    }
    response_.body.append(bytes);
    received_ += static_cast<std::int64_t>(bytes.size());
    return true;
}

bool AnswerBody::finish(bool headOnly) {
    if (failure_) return false;
    if (headOnly || !toFile()) return true;
    if (!file_.isOpen() && !openFile()) return false;  // an empty body is a file too
    Error error;
    // commit puts the AtomicFile in place at the download path; only then is savedToFile set.
    if (!file_.commit(&error)) {
        failure_ = urlError(URLErrorCannotMoveFile, error.message, url_);
        return false;
    }
    response_.savedToFile = true;
    return true;
}

bool RequestBodyFile::open(const std::filesystem::path& path, const std::string& url, Error* error,
                           std::string prefix, std::string suffix) {
    // O_NONBLOCK keeps the open from blocking on a FIFO; fstat then refuses anything but a regular
    // file.
    fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat info {};
    // e is errno from open or fstat, or EISDIR for any non-regular file; permission errors map to
    // NoPermissionsToReadFile and all others to FileDoesNotExist.
    int e = !fd_ ? errno : ::fstat(fd_.get(), &info) != 0 ? errno : S_ISREG(info.st_mode) ? 0 : EISDIR;
    if (e != 0) {
        fd_.reset();
        const auto code = (e == EACCES || e == EPERM) ? URLErrorNoPermissionsToReadFile
                                                      : URLErrorFileDoesNotExist;
        return Error::report(error, urlError(code, errnoError("Cannot read " + path.string(), e).message, url));
    }
    prefix_ = std::move(prefix);
    suffix_ = std::move(suffix);
    // The length is fixed here; size() and read keep to it even if the file later changes.
    fileSize_ = static_cast<std::int64_t>(info.st_size);
    offset_ = 0;
    exhausted_ = false;
    return true;
}

std::size_t RequestBodyFile::read(char* buffer, std::size_t size, std::size_t count,
                                  void* user) noexcept {
    auto* self = static_cast<RequestBodyFile*>(user);
    // Each call serves from one region only (prefix, file or suffix), and libcurl asks again for
    // the rest; e.g. prefix 10, file 100, suffix 5, offset 108 and room 64 read 2 file bytes, and
    // the next call starts the suffix at 0.
    const auto room = static_cast<std::int64_t>(size * count);
    const auto prefixSize = static_cast<std::int64_t>(self->prefix_.size());
    const std::int64_t fileEnd = prefixSize + self->fileSize_;
    const auto copyFrom = [&](const std::string& bytes, std::int64_t at) {
        const auto n = std::min<std::int64_t>(room, static_cast<std::int64_t>(bytes.size()) - at);
        std::memcpy(buffer, bytes.data() + at, static_cast<std::size_t>(n));
        self->offset_ += n;
        return static_cast<std::size_t>(n);
    };
    if (room == 0) return 0;
    if (self->offset_ < prefixSize) return copyFrom(self->prefix_, self->offset_);
    if (self->offset_ >= fileEnd) {
        if (self->offset_ - fileEnd >= static_cast<std::int64_t>(self->suffix_.size())) return 0;
        return copyFrom(self->suffix_, self->offset_ - fileEnd);
    }
    // Never more than the length announced, however the file has grown.
    const auto wanted = static_cast<std::size_t>(std::min(room, fileEnd - self->offset_));
    for (;;) {
        const ssize_t n = ::read(self->fd_.get(), buffer, wanted);
        if (n < 0 && errno == EINTR) continue;
        // Both end of file and a read error before fileEnd set exhausted_ and abort the transfer.
        if (n <= 0) {
            // Shorter than announced: the server would wait for bytes that never come.
            self->exhausted_ = true;
            return CURL_READFUNC_ABORT;
        }
        self->offset_ += n;
        return static_cast<std::size_t>(n);
    }
}

int RequestBodyFile::seek(void* user, std::int64_t offset, int origin) noexcept {
    auto* self = static_cast<RequestBodyFile*>(user);
    // Only absolute seeks within the whole body are served; any other origin is refused.
    if (origin != SEEK_SET || offset < 0 || offset > self->size()) return CURL_SEEKFUNC_CANTSEEK;
    const auto prefixSize = static_cast<std::int64_t>(self->prefix_.size());
    // The file position is clamped to the file: with prefix 10 and file 100, offset 4 seeks the
    // file to 0 and offset 112 to 100, and read then picks the region from offset_.
    const std::int64_t inFile = std::clamp<std::int64_t>(offset - prefixSize, 0, self->fileSize_);
    if (::lseek(self->fd_.get(), static_cast<off_t>(inFile), SEEK_SET) < 0) return CURL_SEEKFUNC_FAIL;
    self->offset_ = offset;
    return CURL_SEEKFUNC_OK;
}

}  // namespace nuv
