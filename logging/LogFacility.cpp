#include "logging/LogFacility.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <condition_variable>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "logging/Log.h"
#include "logging/NVLogLevelFormatter.h"
#include "platform/Error.h"
#include "platform/CrashReporter.h"
#include "platform/FileIO.h"
#include "platform/Folders.h"
#include "platform/Platform.h"

namespace nuv {

namespace {
// A queue this long makes statements wait for the writer rather than grow
// without bound.
constexpr std::size_t QueueLimit = 65536;
// Once the writer has something to write, it lets lines gather this long
// before it writes them in one go; a statement wakes it earlier only for an
// error line, a flush, or a queue this long.
constexpr auto GatherTime = std::chrono::milliseconds(3);
constexpr std::size_t GatherLimit = 4096;
// A writer that found nothing new for this long sleeps until woken.
constexpr auto QuietTime = std::chrono::milliseconds(100);

using log_detail::currentProcessId;

using Sinks = std::vector<std::shared_ptr<spdlog::sinks::sink>>;

// The console sink of a program whose standard error is no terminal (a
// file, a pipe, the journal): lines gather in memory and reach the stream in
// one write at each flush, which the writer does after every batch, instead
// of one unbuffered write for every line. The lines read as the colour
// console sink writes them where it has no colours.
class BufferedConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit BufferedConsoleSink(int fd) : fd_(fd) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        formatted_.clear();
        formatter_->format(msg, formatted_);
        pending_.append(formatted_.data(), formatted_.size());
        if (pending_.size() >= BufferLimit) flush_();
    }

    void flush_() override {
        std::size_t done = 0;
        while (done < pending_.size()) {
            const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // a stream that takes nothing loses the lines
            done += static_cast<std::size_t>(n);
        }
        pending_.clear();
        // A burst's memory is not kept for good.
        if (pending_.capacity() > 4 * BufferLimit) std::string().swap(pending_);
    }

private:
    static constexpr std::size_t BufferLimit = 64 * 1024;
    int fd_;
    spdlog::memory_buf_t formatted_;
    std::string pending_;
};
}  // namespace

struct LogFacility::Impl {
    enum class Writer {
        Idle,       // waits until a statement wakes it
        Gathering,  // waits GatherTime, or until something cannot wait
        Busy,       // writes, or was woken: nobody needs to wake it
    };

    mutable std::mutex mutex;
    std::condition_variable wake;     // the writer waits for work
    std::condition_variable written;  // statements wait for their line
    // A queued statement: its text lies in the batch's text.
    struct Queued {
        LogMessage message;  // without its text
        std::size_t offset = 0;
        std::size_t length = 0;
    };
    struct Batch {
        std::vector<Queued> statements;
        std::string text;
        std::string_view textOf(const Queued& queued) const { return {text.data() + queued.offset, queued.length}; }
        void clear() {
            statements.clear();
            text.clear();
            // A burst's memory is not kept for good.
            if (statements.capacity() > GatherLimit) std::vector<Queued>().swap(statements);
            if (text.capacity() > 256 * GatherLimit) std::string().swap(text);
        }
    };
    // Statements append here; the writer swaps it for its emptied batch, so
    // in a steady state appending allocates nothing.
    Batch queue;
    std::uint64_t nextSequence = 1;    // of the next statement queued
    std::uint64_t writtenSequence = 0;
    std::uint64_t flushTicket = 0;    // flushes asked for
    std::uint64_t flushedTicket = 0;  // flushes done
    int waitingStatements = 0;        // error lines waiting for the writer
    Writer writerState = Writer::Busy;
    Sinks sinks;
    std::mutex writeMutex;  // one writer at a time into the sinks
    pid_t writerProcess = 0;
    // Set once the process is exiting: the writer thread may be gone at any
    // moment, so from then on every statement writes in place.
    std::atomic<bool> exiting{false};
    std::thread writer;

    void write(const LogMessage& message, std::string_view text, const Sinks& to) {
        spdlog::details::log_msg msg(
            message.timestamp, spdlog::source_loc(message.file, message.line, message.function),
            spdlog::string_view_t(), facilityLevel(message.flag), spdlog::string_view_t(text.data(), text.size()));
        msg.thread_id = message.threadId.value_or(0);
        for (const auto& sink : to) {
            try {
                sink->log(msg);
            } catch (...) {
                // A sink that cannot write (disk full) loses the line, nothing more.
            }
        }
    }

    static void flushSinks(const Sinks& to) {
        for (const auto& sink : to) {
            try {
                sink->flush();
            } catch (...) {
            }
        }
    }

    // What cannot wait for the end of the gathering time.
    bool urgent() const {
        return waitingStatements > 0 || flushTicket > flushedTicket || queue.statements.size() >= GatherLimit ||
               exiting.load();
    }

    // The writer: sleeps until there is something to write, lets more gather
    // for a moment, writes all of it, flushes the sinks, and only then tells
    // the waiting statements that their lines are written. It goes back to
    // sleep only once QuietTime passed without a line, so that a steady
    // trickle of lines wakes it no more than a stream does.
    void run() {
        Batch batch;
        std::unique_lock lock(mutex);
        for (;;) {
            writerState = Writer::Idle;
            wake.wait(lock, [&] { return !queue.statements.empty() || flushTicket > flushedTicket; });
            auto lastLine = std::chrono::steady_clock::now();
            for (;;) {
                if (queue.statements.empty() && flushTicket <= flushedTicket) {
                    // Nothing yet: waits a gathering time for lines, sleeps once quiet.
                    if (std::chrono::steady_clock::now() - lastLine >= QuietTime) break;
                    writerState = Writer::Gathering;
                    wake.wait_for(lock, GatherTime,
                                  [&] { return !queue.statements.empty() || flushTicket > flushedTicket; });
                    if (queue.statements.empty() && flushTicket <= flushedTicket) continue;
                } else if (!urgent()) {
                    writerState = Writer::Gathering;
                    wake.wait_for(lock, GatherTime, [&] { return urgent(); });
                }
                writerState = Writer::Busy;
                lastLine = std::chrono::steady_clock::now();
                std::swap(batch, queue);
                const std::uint64_t last = nextSequence - 1;
                const std::uint64_t ticket = flushTicket;
                Sinks to = sinks;
                lock.unlock();
                written.notify_all();  // room in the queue again
                {
                    std::lock_guard writeLock(writeMutex);
                    for (const Queued& queued : batch.statements) write(queued.message, batch.textOf(queued), to);
                    flushSinks(to);
                }
                batch.clear();
                lock.lock();
                if (last > writtenSequence) writtenSequence = last;
                flushedTicket = ticket;
                written.notify_all();
            }
        }
    }
};

LogFacility& LogFacility::shared() {
    // Never destroyed: statements may run during static destruction.
    static Impl* forkGuarded = nullptr;
    static LogFacility* const facility = [] {
        auto* f = new LogFacility();
        std::atexit([] {
            // Everything queued reaches the sinks; statements of later exit
            // handlers and static destructors write in place.
            LogFacility& shared = LogFacility::shared();
            {
                std::lock_guard lock(shared.impl_->mutex);
                shared.impl_->exiting.store(true);
            }
            shared.flush();
        });
        // A child forked while another thread held the queue or a sink would
        // inherit that lock held forever: fork waits until neither is held.
        forkGuarded = f->impl_.get();
        pthread_atfork(
            [] {
                forkGuarded->mutex.lock();
                forkGuarded->writeMutex.lock();
            },
            [] {
                forkGuarded->writeMutex.unlock();
                forkGuarded->mutex.unlock();
            },
            [] {
                forkGuarded->writeMutex.unlock();
                forkGuarded->mutex.unlock();
            });
        return f;
    }();
    return *facility;
}

LogFacility::LogFacility() : impl_(std::make_unique<Impl>()) {
    impl_->writerProcess = currentProcessId();
    impl_->writer = std::thread([impl = impl_.get()] {
        prepareThreadForCrashReports();
        impl->run();
    });
    impl_->writer.detach();
}

LogFacility::~LogFacility() = default;

void LogFacility::deliver(LogMessage&& message, bool synchronous) {
    std::string text = std::move(message.text);
    message.text.clear();
    deliver(message, text, synchronous);
}

void LogFacility::deliver(const LogMessage& message, std::string_view text, bool synchronous) {
    Impl& d = *impl_;
    std::unique_lock lock(d.mutex);
    if (d.sinks.empty()) return;
    const pid_t process = currentProcessId();
    if (process != d.writerProcess || d.exiting.load()) {
        // A forked child has no writer thread, and an exiting process may
        // lose it any moment: write in place, behind everything queued.
        if (!d.queue.statements.empty() && process == d.writerProcess) {
            lock.unlock();
            flush();
            lock.lock();
        }
        auto to = d.sinks;
        lock.unlock();
        std::lock_guard writeLock(d.writeMutex);
        d.write(message, text, to);
        if (synchronous) Impl::flushSinks(to);
        return;
    }
    if (d.queue.statements.size() >= QueueLimit) {
        if (d.writerState != Impl::Writer::Busy) {
            d.writerState = Impl::Writer::Busy;
            d.wake.notify_one();
        }
        d.written.wait(lock, [&] { return d.queue.statements.size() < QueueLimit; });
    }
    const std::uint64_t sequence = d.nextSequence++;
    Impl::Queued& queued = d.queue.statements.emplace_back();
    queued.message.flag = message.flag;
    queued.message.level = message.level;
    queued.message.context = message.context;
    queued.message.file = message.file;
    queued.message.function = message.function;
    queued.message.line = message.line;
    queued.message.timestamp = message.timestamp;
    queued.message.threadId = message.threadId;
    queued.offset = d.queue.text.size();
    queued.length = text.size();
    d.queue.text.append(text);
    if (synchronous) {
        ++d.waitingStatements;
        if (d.writerState != Impl::Writer::Busy) {
            d.writerState = Impl::Writer::Busy;
            d.wake.notify_one();
        }
        d.written.wait(lock, [&] { return d.writtenSequence >= sequence; });
        --d.waitingStatements;
        return;
    }
    // Woken once: the state stays Busy until the writer sleeps again. A
    // gathering writer is left to its time unless the queue grew long.
    if (d.writerState == Impl::Writer::Idle ||
        (d.writerState == Impl::Writer::Gathering && d.queue.statements.size() >= GatherLimit)) {
        d.writerState = Impl::Writer::Busy;
        lock.unlock();
        d.wake.notify_one();
    }
}

void LogFacility::flush() {
    Impl& d = *impl_;
    std::unique_lock lock(d.mutex);
    if (currentProcessId() != d.writerProcess) {
        auto to = d.sinks;
        lock.unlock();
        Impl::flushSinks(to);
        return;
    }
    const std::uint64_t ticket = ++d.flushTicket;
    d.writerState = Impl::Writer::Busy;
    d.wake.notify_one();
    if (!d.exiting.load()) {
        d.written.wait(lock, [&] { return d.flushedTicket >= ticket; });
        return;
    }
    // While exiting the writer thread may already be gone: wait a bounded
    // time for it, then write what is left here.
    if (d.written.wait_for(lock, std::chrono::seconds(2),
                           [&] { return d.flushedTicket >= ticket; }))
        return;
    Impl::Batch batch;
    std::swap(batch, d.queue);
    auto to = d.sinks;
    lock.unlock();
    std::lock_guard writeLock(d.writeMutex);
    for (const auto& queued : batch.statements) d.write(queued.message, batch.textOf(queued), to);
    Impl::flushSinks(to);
}

void LogFacility::addSink(std::shared_ptr<spdlog::sinks::sink> sink) {
    std::lock_guard lock(impl_->mutex);
    impl_->sinks.push_back(std::move(sink));
}

void LogFacility::removeAllSinks() {
    flush();
    std::lock_guard lock(impl_->mutex);
    impl_->sinks.clear();
}

bool LogFacility::hasSinks() const {
    std::lock_guard lock(impl_->mutex);
    return !impl_->sinks.empty();
}

std::filesystem::path logFolderFor(std::string_view logFolderName) {
    return Platform::folders().logs() / "Nuv" / std::string(logFolderName);
}

namespace {

// Logs hold file names, the device identifier and the user's login: the
// folders are 0700 and the files 0600, and folders and files that an earlier
// version left open to others are tightened here.
bool makePrivateLogFolder(const std::filesystem::path& folder, Error* error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        Error::report(error, errnoError("cannot make the log folder " + folder.string(), ec.value()));
        return false;
    }
    // The program's folder, and "Nuv" above it.
    std::vector<fs::path> levels{folder};
    if (folder.parent_path().filename() == "Nuv") levels.push_back(folder.parent_path());
    for (const fs::path& level : levels) restrictToOwner(level);
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) restrictToOwner(it->path());
    }
    return true;
}

std::shared_ptr<spdlog::sinks::sink> makeFormattedLogFileSink(const std::filesystem::path& folder,
                                                              std::string_view fileName,
                                                              const NVLogLevelFormatter** formatterOut,
                                                              Error* error) {
    if (!makePrivateLogFolder(folder, error)) return nullptr;
    // A log file is made 0600 before spdlog opens it, and kept so after
    // (rotation renames files, which keep their mode).
    spdlog::file_event_handlers privateFiles;
    privateFiles.before_open = [](const spdlog::filename_t& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) ::close(fd);
    };
    privateFiles.after_open = [](const spdlog::filename_t&, std::FILE* stream) {
        if (stream) ::fchmod(::fileno(stream), 0600);
    };
    try {
        auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            (folder / (std::string(fileName) + ".log")).string(), LogFileMaximumSize,
            LogFilesKept - 1, false, privateFiles);
        auto formatter = std::make_unique<NVLogLevelFormatter>();
        formatter->didAddToLogger();
        if (formatterOut) *formatterOut = formatter.get();
        file->set_formatter(std::move(formatter));
        return file;
    } catch (const std::exception& e) {
        Error::report(error, Error("NVLogErrorDomain", 1, e.what()));
        return nullptr;
    }
}

}  // namespace

std::shared_ptr<spdlog::sinks::sink> makeLogFileSink(const std::filesystem::path& folder,
                                                     std::string_view fileName, Error* error) {
    return makeFormattedLogFileSink(folder, fileName, nullptr, error);
}

bool setUpLogging(std::string_view logFolderName, Error* error) {
    return setUpLogging(logFolderName, nullptr, error);
}

bool setUpLogging(std::string_view logFolderName, ProgramLogSinks* sinks, Error* error) {
    auto& facility = LogFacility::shared();
    // A terminal gets the colour sink; anything else the same lines, written
    // a batch at a time.
    std::shared_ptr<spdlog::sinks::sink> console;
    if (::isatty(STDERR_FILENO)) {
        console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
    } else {
        console = std::make_shared<BufferedConsoleSink>(STDERR_FILENO);
    }
    facility.addSink(console);
    const NVLogLevelFormatter* formatter = nullptr;
    auto file = makeFormattedLogFileSink(logFolderFor(logFolderName), logFolderName, &formatter, error);
    if (sinks) *sinks = ProgramLogSinks{console, file, file ? formatter : nullptr};
    if (!file) return false;
    facility.addSink(std::move(file));
    return true;
}

}  // namespace nuv
