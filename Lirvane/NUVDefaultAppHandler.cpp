/*
 * Finds the application the system registers for a file-name extension and opens files with it,
 * all through the DefaultApplications port of the Platform registry. An extension becomes a
 * content type, the content type becomes an application path (editor role first, then any role),
 * and the path becomes a display name with percent escapes decoded and ".app" erased.
 * launchFileWithDefaultApp chains these steps: a denylist check, the path lookup by the file's
 * extension, then openFile. Each step answers nothing for a missing or empty input, so a failure
 * early in the chain passes through the later steps as nothing.
 */
#include "Lirvane/NUVDefaultAppHandler.h"

#include "Lirvane/Denylist.h"

#include <filesystem>

#include "logging/Log.h"
#include "platform/DefaultApplications.h"
#include "platform/Error.h"
#include "platform/FileIO.h"
#include "platform/Platform.h"

namespace nuv {
namespace {

// The value of one hex digit in either case, or -1 for any other character, which
// removingPercentEncoding takes as a bad escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The extension as it is looked up: one leading dot dropped.
std::string withoutLeadingDot(const std::string& extension) {
    return !extension.empty() && extension.front() == '.' ? extension.substr(1) : extension;
}

// Erases every occurrence, resuming the search where the erased text began, so "My.app.app"
// becomes "My.app" and then "My".
void eraseAll(std::string& text, const std::string& part) {
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

}  // namespace

std::optional<std::string> NUVDefaultAppHandler::removingPercentEncoding(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // An escape needs two characters after the "%": for "%4" (size 2, i 0), 0+2 >= 2 gives
        // nothing, while "%41" (size 3) decodes to the single byte 0x41.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Checked only after decoding, because escapes such as "%FF" can produce bytes that are not
    // UTF-8 on their own.
    if (!isValidUtf8(out)) return std::nullopt;
    return out;
}

std::optional<std::string> NUVDefaultAppHandler::contentTypeForExtension(const std::optional<std::string>& extension) {
    if (!extension || extension->empty()) return std::nullopt;
    return Platform::get<DefaultApplications>().contentTypeForExtension(withoutLeadingDot(*extension));
}

std::optional<std::string> NUVDefaultAppHandler::defaultAppPathForExtension(
    const std::optional<std::string>& extension) {
    if (!extension || extension->empty()) return std::nullopt;
    // bare is used only in the log line; the lookup below passes the original extension, and
    // contentTypeForExtension drops the dot itself.
    const std::string bare = withoutLeadingDot(*extension);
    auto& applications = Platform::get<DefaultApplications>();
    const auto type = contentTypeForExtension(extension);
    if (!type) {
        NV_LOG_DEBUG("[NUVDefaultAppHandler defaultAppPathForExtension:] - Couldn't find inContentType");
        return std::nullopt;
    }
    // The editor role is tried first, so an application registered as editor wins over one found
    // only under all roles; each mask is logged as "0x" followed by eight hex digits.
    for (const auto role : {DefaultApplications::Role::Editor, DefaultApplications::Role::All}) {
        const auto mask = static_cast<unsigned>(role);
        Error error;
        if (auto path = applications.defaultApplicationForContentType(*type, role, &error)) {
            NV_LOG_DEBUG("[NUVDefaultAppHandler defaultAppPathForExtension:] - Application {} found with role "
                         "{:#010x} for extension {}",
                         applications.displayNameOfApplication(*path), mask, bare);
            return path->string();
        }
        // A role that finds nothing without setting an error domain is passed over silently.
        if (!error.domain.empty())
            NV_LOG_DEBUG("[NUVDefaultAppHandler defaultAppPathForExtension:] - No app returned with role {:#010x} "
                         "Error: {}",
                         mask, error.description());
    }
    return std::nullopt;
}

std::optional<std::string> NUVDefaultAppHandler::prettyAppNameForAppPath(const std::optional<std::string>& appPath) {
    if (!appPath || appPath->empty()) return std::nullopt;
    auto name = removingPercentEncoding(Platform::get<DefaultApplications>().displayNameOfApplication(*appPath));
    if (!name) return std::nullopt;
    // For example "Text%20Editor.app" decodes to "Text Editor.app" and then becomes "Text Editor".
    eraseAll(*name, ".app");
    return name;
}

std::optional<std::string> NUVDefaultAppHandler::defaultAppForExtension(const std::optional<std::string>& extension) {
    if (!extension || extension->empty()) {
        NV_LOG_WARNING("[NUVDefaultAppHandler defaultAppForExtension:] - empty or nil extension passed in");
        return std::nullopt;
    }
    // When the path lookup gives nothing, prettyAppNameForAppPath gives nothing too, so this one
    // warning covers both failures.
    const auto name = prettyAppNameForAppPath(defaultAppPathForExtension(extension));
    if (!name) {
        NV_LOG_WARNING("[NUVDefaultAppHandler defaultAppForExtension:] - no app found for extension: {}", *extension);
        return std::nullopt;
    }
    NV_LOG_DEBUG("[NUVDefaultAppHandler defaultAppForExtension:] - app: {} found for extension: {}", *name, *extension);
    return name;
}

bool NUVDefaultAppHandler::launchFile(const std::string& filePath, const std::optional<std::string>& appPath) {
    if (!appPath || appPath->empty()) return false;
    NV_LOG_DEBUG("[NUVDefaultAppHandler launchFile:withApp:] - will open file with app: {}", *appPath);
    Error error;
    if (Platform::get<DefaultApplications>().openFile(filePath, *appPath, &error)) {
        NV_LOG_DEBUG("[NUVDefaultAppHandler launchFile:withApp:] - successfully opened file {}", filePath);
        return true;
    }
    NV_LOG_ERROR("[NUVDefaultAppHandler launchFile:withApp:] - file {} was not successfully opened", filePath);
    NV_LOG_DEBUG("[NUVDefaultAppHandler launchFile:withApp:] - {}", error.description());
    return false;
}

NUVDefaultAppHandler::LaunchResult NUVDefaultAppHandler::launchFileWithDefaultApp(
    const std::optional<std::string>& filePath) {
    if (!filePath) return LaunchResult::Failed;
    // The denylist is asked before any lookup, so a refused file is reported as Refused even when
    // an application for it exists.
    if (Denylist::isRefusedFileName(*filePath)) {
        NV_LOG_WARNING("[NUVDefaultAppHandler launchFileWithDefaultApp:] - forbidden file type, not opened: {}",
                       *filePath);
        return LaunchResult::Refused;
    }
    // A name with no extension makes the lookup answer nothing, which is reported as NoApplication
    // rather than Failed.
    const auto appPath = defaultAppPathForExtension(fileNameExtension(*filePath));
    if (!appPath) {
        NV_LOG_WARNING("[NUVDefaultAppHandler launchFileWithDefaultApp:] - no application opens {}", *filePath);
        return LaunchResult::NoApplication;
    }
    return launchFile(*filePath, appPath) ? LaunchResult::Opened : LaunchResult::Failed;
}

}  // namespace nuv
