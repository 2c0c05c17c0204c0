#pragma once

#include <optional>
#include <string>

namespace nuv {

// The local application registered for a file-name extension, and opening a
// working file with it, through the DefaultApplications port of the Platform
// registry. Class operations only; callable from any thread.
class NUVDefaultAppHandler {
public:
    // The content type of a file with this extension, by which its default
    // application is found: the best type by name of "x.<extension>" after
    // one leading dot is dropped (DefaultApplications::contentTypeForExtension).
    // Nothing for a missing or empty extension or one whose type is unknown.
    // Denylist::isRefusedFileName judges a file by it too.
    static std::optional<std::string> contentTypeForExtension(const std::optional<std::string>& extension);

    // The application's path, trying the editor role and then all roles; the
    // extension may carry one leading dot. Nothing for a missing or empty
    // extension or one without an application.
    static std::optional<std::string> defaultAppPathForExtension(const std::optional<std::string>& extension);

    // The application's display name without its percent-encoding and without
    // any ".app"; nothing for an empty path or a name with a bad escape.
    static std::optional<std::string> prettyAppNameForAppPath(const std::optional<std::string>& appPath);

    // The display name of the extension's default application, or nothing.
    static std::optional<std::string> defaultAppForExtension(const std::optional<std::string>& extension);

    // Opens the file with the application; does nothing without one. A
    // failure is logged; the answer says whether the application started.
    static bool launchFile(const std::string& filePath, const std::optional<std::string>& appPath);

    enum class LaunchResult {
        Opened,         // handed to its application
        Refused,        // Denylist::isRefusedFileName refuses it
        NoApplication,  // no extension, no type, or no application for its type
        Failed,         // no path, or the application did not start
    };

    // Opens the file with the default application of the extension after the
    // last dot of its name; a file without one is not opened, nor is a file
    // whose name Denylist::isRefusedFileName refuses.
    static LaunchResult launchFileWithDefaultApp(const std::optional<std::string>& filePath);

    // "%" escapes decoded; nothing when one is not a valid escape or the bytes
    // are not UTF-8.
    static std::optional<std::string> removingPercentEncoding(const std::string& text);
};

}  // namespace nuv
