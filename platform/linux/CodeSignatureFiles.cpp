/*
 * Builds and checks the sealed-resource list of a bundle. walk collects every regular file's
 * relative path in sorted order, refusing links and special files; sha256Files hashes them on a
 * small thread pool, and the results become a Seal mapping path to digest. sealText and parseSeal
 * turn a Seal into property-list text and back. checkSealedFiles walks the bundle again and merges
 * the sorted list with the seal's map to find the first file added, missing or modified.
 */
#include "platform/linux/CodeSignatureFiles.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "platform/Bundle.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"

namespace nuv::codesign_files {
namespace {

namespace fs = std::filesystem;

// The two signature files are left out of the seal, since the resources file holds the seal text
// itself and so cannot be sealed in it.
bool isExcluded(const std::string& relative) {
    static const std::string resources = std::string(kSignatureFolder) + "/" + kResourcesFile;
    static const std::string signature = std::string(kSignatureFolder) + "/" + kSignatureFile;
    return relative == resources || relative == signature;
}

// Accepts only relative paths whose every slash-separated part is non-empty, not "." or "..", and
// free of control characters; e.g. "a/b" checks "a" (start 0, end 1) then "b" (start 2, end 3) and
// stops at start 4, while "a//b", "/a", "a/" and "a/../b" fail.
bool isPlainRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        const auto part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        for (const char c : part) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
        }
        start = end + 1;
    }
    return true;
}

Error badResource(const std::string& why) { return codeSigningError(errSecCSBadResource, why); }

// Every regular file under the bundle, as sorted relative paths, but the
// signature's own two files. A link or special file ends the walk.
bool walk(const fs::path& bundle, std::vector<std::string>& files, Error* error) {
    std::error_code ec;
    fs::recursive_directory_iterator it(bundle, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // symlink_status looks at the entry itself, so a link is seen as a link rather than as its
        // target.
        const auto status = it->symlink_status(ec);
        if (ec) break;
        const std::string relative = it->path().lexically_relative(bundle).generic_string();
        // Directories are descended into but not listed, so an empty folder leaves no trace in the
        // seal.
        if (fs::is_directory(status)) continue;
        if (fs::is_symlink(status)) return Error::report(error, badResource("a symbolic link is in the bundle: " + relative));
        if (!fs::is_regular_file(status))
            return Error::report(error, badResource("a special file is in the bundle: " + relative));
        if (!isExcluded(relative)) files.push_back(relative);
    }
    if (ec) return Error::report(error, badResource("cannot read the bundle " + bundle.string() + ": " + ec.message()));
    // Sorted by plain byte comparison, the same order as the std::map in Seal, which
    // checkSealedFiles relies on when it merges the two.
    std::sort(files.begin(), files.end());
    return true;
}

std::optional<std::string> sha256File(const fs::path& path, std::vector<unsigned char>& buffer) {
    // O_NOFOLLOW refuses a link and O_NONBLOCK keeps a FIFO from blocking the open; fstat below
    // then rejects anything but a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && context &&
              EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    while (ok) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) == 1;
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The digest is finished only when every read and update worked; for SHA-256 its length is 32,
    // the size parseSeal demands.
    if (!ok || EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
    return std::string(reinterpret_cast<char*>(digest), length);
}

}  // namespace

std::optional<StaticCode> staticCodeAt(const fs::path& path, Error* error) {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) {
        Error::report(error, codeSigningError(errSecCSStaticCodeNotFound, "no code at " + path.string()));
        return std::nullopt;
    }
    if (S_ISLNK(st.st_mode)) {
        Error::report(error, codeSigningError(errSecCSStaticCodeNotFound, path.string() + " is a symbolic link"));
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) return StaticCode{path, true};
    // A bundle's main executable stands for its bundle.
    const fs::path macos = path.parent_path();
    const fs::path contents = macos.parent_path();
    // E.g. "/x/A.app/Contents/MacOS/A" becomes the code "/x/A.app" when that folder is a real
    // directory and its bundle names "A" as its executable; otherwise the file is code of its own.
    if (S_ISREG(st.st_mode) && macos.filename() == "MacOS" && contents.filename() == "Contents") {
        const fs::path bundlePath = contents.parent_path();
        struct stat bundleStat {};
        if (::lstat(bundlePath.c_str(), &bundleStat) == 0 && S_ISDIR(bundleStat.st_mode)) {
            if (auto bundle = Bundle::atPath(bundlePath);
                bundle && !bundle->executableName().empty() && bundle->executableName() == path.filename()) {
                return StaticCode{bundlePath, true};
            }
        }
    }
    return StaticCode{path, false};
}

bool readWholeFile(const fs::path& path, std::size_t limit, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // The size is checked from fstat before reading and again after each read, so a file that
    // grows past `limit` while it is read still fails; `out` may hold part of the file on failure.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= limit;
    out.clear();
    char buffer[65536];
    while (ok) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        out.append(buffer, static_cast<std::size_t>(got));
        ok = out.size() <= limit;
    }
    ::close(fd);
    return ok;
}

bool replaceFile(const fs::path& path, std::string_view bytes, Error* error) {
    return replaceFileAtomically(path, bytes, 0644, error);
}

std::vector<std::optional<std::string>> sha256Files(const std::vector<fs::path>& files) {
    std::vector<std::optional<std::string>> digests(files.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        std::vector<unsigned char> buffer(1 << 20);
        // Each index is claimed exactly once through fetch_add, so every slot of `digests` is
        // written by one thread only, and the 1 MiB buffer is private to each worker.
        for (std::size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) {
            digests[i] = sha256File(files[i], buffer);
        }
    };
    // The calling thread is one of the workers: 3 files on a 16-core machine give 3 workers, 2
    // started here; with no files the count is 0, none are started and work() returns at once.
    const std::size_t threads =
        std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, files.size()});
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& thread : pool) thread.join();
    return digests;
}

std::string sealText(const Seal& seal) {
    plist::Dictionary files;
    for (const auto& [path, digest] : seal.files) files[path] = plist::Data(digest.begin(), digest.end());
    plist::Dictionary root;
    root["format"] = 1;
    root["identifier"] = seal.identifier;
    root["files"] = std::move(files);
    return plist::toXml(plist::Value(std::move(root)));
}

bool parseSeal(std::string_view text, Seal& seal, Error* error) {
    const auto value = plist::parse(text);
    const auto* root = value ? value->dictionary() : nullptr;
    const auto* format = root ? plist::find(*root, "format") : nullptr;
    const auto* identifier = root ? plist::find(*root, "identifier") : nullptr;
    const auto* files = root ? plist::find(*root, "files") : nullptr;
    // The format must be exactly the integer 1 and the three entries must have the right types,
    // otherwise the whole list is refused.
    if (!format || !format->integer() || *format->integer() != 1 || !identifier || !identifier->string() ||
        !files || !files->dictionary()) {
        return Error::report(error, badResource("the sealed resource list is malformed"));
    }
    seal.identifier = *identifier->string();
    // Entries already read stay in `seal.files` when a later entry is refused.
    seal.files.clear();
    for (const auto& [path, digest] : *files->dictionary()) {
        // Absolute paths, "..", and the signature's own files are refused, so a seal can only name
        // files inside the bundle that walk could list.
        if (!isPlainRelativePath(path) || isExcluded(path))
            return Error::report(error, badResource("the sealed resource list names a path that is not plain: " + path));
        if (!digest.data() || digest.data()->size() != 32)
            return Error::report(error, badResource("the sealed digest of " + path + " is malformed"));
        seal.files[path] = std::string(digest.data()->begin(), digest.data()->end());
    }
    return true;
}

bool sealFiles(const fs::path& bundle, Seal& seal, Error* error) {
    std::vector<std::string> relative;
    if (!walk(bundle, relative, error)) return false;
    std::vector<fs::path> paths;
    for (const auto& r : relative) {
        // walk cannot yield empty, "." or ".." parts, so what fails here is a name holding a
        // control character.
        if (!isPlainRelativePath(r)) return Error::report(error, badResource("a file name holds a control character: " + r));
        paths.push_back(bundle / r);
    }
    const auto digests = sha256Files(paths);
    seal.files.clear();
    for (std::size_t i = 0; i < relative.size(); ++i) {
        // A file that vanished or stopped being a regular file between the walk and the hash makes
        // sealing fail.
        if (!digests[i]) return Error::report(error, badResource("cannot read " + relative[i]));
        seal.files[relative[i]] = *digests[i];
    }
    return true;
}

bool checkSealedFiles(const fs::path& bundle, const Seal& seal, Error* error) {
    std::vector<std::string> present;
    if (!walk(bundle, present, error)) return false;
    std::vector<fs::path> paths;
    // sealedIndex[i] is the slot in `digests` for present[i], or SIZE_MAX for a file the seal does
    // not list; only listed files are hashed.
    std::vector<std::size_t> sealedIndex;
    for (const auto& r : present) {
        if (seal.files.count(r)) {
            sealedIndex.push_back(paths.size());
            paths.push_back(bundle / r);
        } else {
            sealedIndex.push_back(SIZE_MAX);
        }
    }
    const auto digests = sha256Files(paths);
    // The first difference in path order.
    auto sealed = seal.files.begin();
    std::size_t i = 0;
    // A merge of two sorted sequences: a present path smaller than the next sealed one was added,
    // a sealed path smaller than the next present one is missing, and equal paths compare digests.
    while (i < present.size() || sealed != seal.files.end()) {
        if (sealed == seal.files.end() || (i < present.size() && present[i] < sealed->first)) {
            return Error::report(error, badResource("a file was added: " + present[i]));
        }
        if (i >= present.size() || sealed->first < present[i]) {
            return Error::report(error, badResource("a sealed file is missing: " + sealed->first));
        }
        // Reached only when present[i] equals a sealed path, so sealedIndex[i] is a real slot and
        // never SIZE_MAX.
        const auto& digest = digests[sealedIndex[i]];
        if (!digest || *digest != sealed->second) {
            return Error::report(error, badResource("a sealed file was modified: " + present[i]));
        }
        ++i;
        ++sealed;
    }
    return true;
}

}  // namespace nuv::codesign_files
