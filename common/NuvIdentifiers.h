#pragma once

// The bundle identifiers of the suite's programs and extensions, and of the
// outside applications it talks to. Compared exactly, letter case included.

namespace nuv {

inline constexpr const char* kNuvEditBundleIdentifier = "com.Nuv.Nuv-Edit";
inline constexpr const char* kNuvLocalComServerBundleIdentifier = "com.nuv.Nuv-Local-Com-Server";
inline constexpr const char* kNuvDeviceTrustBundleIdentifier = "com.nuv.Nuv-Device-Trust";
inline constexpr const char* kNuvToolsInstallerBundleIdentifier = "com.nuv.Nuv-Edit-Installer";
inline constexpr const char* kNuvEditFinderExtensionBundleIdentifier =
    "com.Nuv.Nuv-Edit.NuvEditFinderExtension";
inline constexpr const char* kNuvToolsSafariExtensionBundleIdentifier =
    "com.nuv.Nuv-Local-Com-Server.NuvToolsSafariExtension";
inline constexpr const char* kPendraExtensionBundleIdentifier = "com.Nuv.NuvToolsPendra.PendraExtension";

// The names the suite's programs write their crash reports under (their
// executables' names); the crash check asks for these.
inline constexpr const char* kNuvEditProgramName = "Nuv Edit";
inline constexpr const char* kNuvLocalComServerProgramName = "Nuv Local Com Server";
inline constexpr const char* kNuvDeviceTrustProgramName = "Nuv Device Trust";
inline constexpr const char* kNuvEditFinderExtensionProgramName = "NuvEditFinderExtension";
inline constexpr const char* kNuvToolsSafariExtensionProgramName = "NuvToolsSafariExtension";
inline constexpr const char* kNuvToolsInstallerProgramName = "Nuv Tools Installer";

// The sync application's identifier is a deployment value
// (Deployment::syncApplicationBundleIdentifier).

}  // namespace nuv
