#pragma once

// Where an installation lies and where the installer's run lock, the marker
// of an extension left off and the marker of a removal under way lie beside
// it: one definition, which the installer and nuv-open share, so that both name the same files whatever
// path each reached the install folder by.
//
// Self-contained (no logging facility, no Qt): nuv-open links it.

#include <filesystem>

namespace nuv {

class Folders;

// The install folder's name under "<application support>/Nuv".
inline constexpr const char* kInstallDirectory = "Nuv Edit";
// The run lock's and the marker's names, in the install folder's parent.
inline constexpr const char* kInstallerLockFileName = "Nuv Tools Installer.lock";
inline constexpr const char* kExtensionOffMarkerName = "Nuv Edit Extension Off";
inline constexpr const char* kRemovalMarkerName = "Nuv Tools Removal";

// "<the application support folder>/Nuv/Nuv Edit"; empty when `folders` has
// no application support folder.
std::filesystem::path installFolderIn(const Folders& folders);

// "<the install folder's parent>/Nuv Tools Installer.lock".
std::filesystem::path installerRunLockPath(const std::filesystem::path& installFolder);

// "<the install folder's parent>/Nuv Edit Extension Off", beside the run lock.
std::filesystem::path extensionOffMarkerPath(const std::filesystem::path& installFolder);

// "<the install folder's parent>/Nuv Tools Removal", beside the run lock: it
// outlasts the install folder while a removal deletes that.
std::filesystem::path removalMarkerPath(const std::filesystem::path& installFolder);

// The install folder of a program that found itself in `resolved` (a path
// with every link resolved, as /proc/self/exe gives it): the install folder of
// `folders` when that is the same folder (device and inode), reached through
// a link or not, so that the lock and the marker are the installer's;
// otherwise `resolved` itself (a copy of the suite elsewhere).
std::filesystem::path installFolderFor(const std::filesystem::path& resolved, const Folders& folders);

}  // namespace nuv
