#pragma once

// The files of a code signature and the walk over a bundle's files, shared by
// signing and verification.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CodeSigning.h"

namespace nuv::codesign_files {

inline constexpr const char* kSignatureFolder = "Contents/_CodeSignature";
inline constexpr const char* kResourcesFile = "CodeResources";
inline constexpr const char* kSignatureFile = "CodeSignature";
inline constexpr std::size_t kMaxSignatureSize = 1 << 20;
inline constexpr std::size_t kMaxResourcesSize = 64 << 20;

// The sealed resources: the signing identifier and each file's SHA-256.
struct Seal {
    std::string identifier;
    std::map<std::string, std::string> files;  // relative path -> 32 digest bytes
};

// The code at `path` (see CodeSigning::createStaticCode).
std::optional<StaticCode> staticCodeAt(const std::filesystem::path& path, Error* error);

// Reads a regular file (no link followed) of at most `limit` bytes.
bool readWholeFile(const std::filesystem::path& path, std::size_t limit, std::string& out);

// Writes `bytes` to a temporary file beside `path`, syncs it and renames it over `path`.
bool replaceFile(const std::filesystem::path& path, std::string_view bytes, Error* error);

// The SHA-256 of each file, read as a stream without following links; nothing
// for a file that is not a regular file or cannot be read. Several threads.
std::vector<std::optional<std::string>> sha256Files(const std::vector<std::filesystem::path>& files);

// The CodeResources text of a seal, and the seal of such a text
// (errSecCSBadResource when it is malformed or lists a path that is not plain).
std::string sealText(const Seal& seal);
bool parseSeal(std::string_view text, Seal& seal, Error* error);

// Seals every regular file of the bundle; a link or special file is refused.
bool sealFiles(const std::filesystem::path& bundle, Seal& seal, Error* error);

// Compares the bundle with its seal: errSecCSBadResource names the first file
// (in path order) added, modified or missing, or a link or special file.
bool checkSealedFiles(const std::filesystem::path& bundle, const Seal& seal, Error* error);

}  // namespace nuv::codesign_files
