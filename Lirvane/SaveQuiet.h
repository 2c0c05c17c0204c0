#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

namespace nuv {

// How long a save must rest before it is taken. An editor that writes a save
// in place writes it in parts: the file is taken only once no write has come
// for the gathering time and no writer holds it open, or, when a writer keeps
// it open, once no write has come for the longer quiet time (however long the
// writing lasted, a writer that only keeps the file open is not waited for
// forever). No wait lasts forever either: a writer that never pauses for the
// gathering time is given up on at the deadline, and the caller acts as for
// a file still being written.
struct SaveQuietRule {
    std::chrono::milliseconds gathering{1000};     // no write for this long, and no writer holding the file open
    std::chrono::milliseconds writerQuiet{10000};  // with a writer that keeps it open: no write for this long
    // From this long after the first look, one gathering time without a
    // write is enough, even with a writer holding the file open.
    std::chrono::milliseconds patience{20000};
    // Past this long after the first look without such a pause, the file is
    // "not quiet".
    std::chrono::milliseconds deadline{30000};
};

// How a wait for a quiet file ended.
enum class QuietWait {
    Quiet,     // rested by the rule (or missing, or not a regular file)
    NotQuiet,  // still being written at the deadline
};

enum class OpenWriter { None, Present, Unknown };  // Unknown: no way to tell; never "no writer"

// Whether any process holds `file` open for writing: a read lease taken and
// dropped at once, or, where the file system refuses leases or the file
// belongs to another user (a lease needs its owner), the descriptors of this
// user's own processes (findOpenWriter). Unknown where neither can tell: a
// file of another user that none of this user's processes writes to, /proc
// that cannot be read, and anything that is not a regular file. A process of
// the user that is not dumpable (ssh-agent is one) shows its descriptors to
// root alone: it is passed over as another user's process is, and does not
// make the answer Unknown.
OpenWriter probeOpenWriter(const std::filesystem::path& file);
// The same for each of `files`, with one look at the processes for all those
// no lease answers for.
std::vector<OpenWriter> probeOpenWriters(const std::vector<std::filesystem::path>& files);
// Makes the probes act as on a file system without leases, where the look at
// the processes alone answers (tests).
void setLeasesUnavailableForTesting(bool unavailable);

// Blocks until `file` is quiet by the rule (returns at once when it is
// missing or not a regular file), or until the rule's deadline. Where no open
// writer can be seen, the gathering time alone decides.
[[nodiscard]] QuietWait waitForQuietFile(const std::filesystem::path& file, const SaveQuietRule& rule = {});

// The same for every regular file under `folder`, at any depth, symbolic
// links not followed (nor `folder` itself when it is one): quiet once every
// file was found quiet in one pass; the deadline counts from the first look
// for the whole folder.
[[nodiscard]] QuietWait waitForQuietFolder(const std::filesystem::path& folder, const SaveQuietRule& rule = {});

}  // namespace nuv
