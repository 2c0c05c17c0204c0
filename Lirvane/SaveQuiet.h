#pragma once

#include <chrono>
#include <filesystem>

namespace nuv {

// How long a save must rest before it is taken. An editor that writes a save
// in place writes it in parts: the file is taken only once no write has come
// for the gathering time and no writer holds it open, or, when a writer keeps
// it open, once no write has come for the longer quiet time (however long the
// writing lasted, a writer that only keeps the file open is not waited for
// forever).
struct SaveQuietRule {
    std::chrono::milliseconds gathering{1000};     // no write for this long, and no writer holding the file open
    std::chrono::milliseconds writerQuiet{10000};  // with a writer that keeps it open: no write for this long
};

enum class OpenWriter { None, Present, Unknown };  // Unknown: leases not supported here

// Whether any process holds `file` open for writing (a read lease taken and
// dropped at once). Unknown where the file system refuses leases, where the
// file belongs to another user (a lease needs its owner), and for anything
// that is not a regular file.
OpenWriter probeOpenWriter(const std::filesystem::path& file);

// Blocks until `file` is quiet by the rule (returns at once when it is
// missing or not a regular file). Where no open writer can be seen, the
// gathering time alone decides.
void waitForQuietFile(const std::filesystem::path& file, const SaveQuietRule& rule = {});

// The same for every regular file under `folder`, at any depth, symbolic
// links not followed: returns once every file was found quiet in one pass.
void waitForQuietFolder(const std::filesystem::path& folder, const SaveQuietRule& rule = {});

}  // namespace nuv
