#include "platform/linux/GioDefaultApplications.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <memory>

#include "platform/Error.h"
#include "platform/linux/SessionBusProbe.h"

namespace nuv {
namespace {

constexpr const char* kDomain = "GioDefaultApplicationsDomain";

struct GFreeDeleter {
    void operator()(gchar* text) const { g_free(text); }
};
struct GObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;
template <class T>
using GOwned = std::unique_ptr<T, GObjectDeleter>;

// The one translation point for GLib errors: takes the error over.
Error errorOf(const std::string& what, GError* gerror) {
    Error error(kDomain, gerror ? gerror->code : 0,
                what + (gerror && gerror->message ? std::string(": ") + gerror->message : std::string()));
    if (gerror) g_error_free(gerror);
    return error;
}

std::optional<std::filesystem::path> pathOf(GAppInfo* info) {
    if (!info || !G_IS_DESKTOP_APP_INFO(info)) return std::nullopt;
    const char* filename = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(info));
    if (!filename || !*filename) return std::nullopt;
    return std::filesystem::path(filename);
}

}  // namespace

std::vector<std::string> GioDefaultApplications::contentTypesForExtension(const std::string& extension) {
    // A C string ends at a NUL, a "/" would make another file name, and with
    // a "." the name's extension would be only the part after it.
    if (extension.empty() || extension.find_first_of(std::string("/.\0", 3)) != std::string::npos) return {};
    const std::string name = "x." + extension;
    const std::vector<MimeGlobs::Match> matches = globs_.matches(name);
    std::vector<std::string> types;
    for (const auto& match : matches) types.push_back(match.type);
    if (types.empty()) return types;

    // The best patterns: the highest weight, and of it the longest pattern.
    // Where several types share them, the one the others derive from (JSON,
    // not a JSON schema) goes first, else the one GIO puts first. Never a
    // guess from the content: the type goes by the name alone.
    std::size_t tied = 1;
    while (tied < matches.size() && matches[tied].weight == matches[0].weight &&
           matches[tied].patternLength == matches[0].patternLength)
        ++tied;
    if (tied > 1) {
        const auto first = types.begin(), last = types.begin() + static_cast<std::ptrdiff_t>(tied);
        auto chosen = std::find_if(first, last, [&](const std::string& parent) {
            return std::all_of(first, last, [&](const std::string& type) { return contentTypeIsA(type, parent); });
        });
        if (chosen == last) {
            GText guess(g_content_type_guess(name.c_str(), nullptr, 0, nullptr));
            if (guess) chosen = std::find(first, last, std::string(guess.get()));
        }
        if (chosen != last) std::rotate(first, chosen, chosen + 1);
    }
    return types;
}

std::vector<std::string> GioDefaultApplications::everyContentTypeForFileName(const std::string& fileName) {
    std::string_view name = fileName;
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::vector<std::string> types;
    for (auto& match : globs_.everyMatch(name)) types.push_back(std::move(match.type));
    return types;
}

std::optional<std::string> GioDefaultApplications::contentTypeForExtension(const std::string& extension) {
    const auto types = contentTypesForExtension(extension);
    if (types.empty() || g_content_type_is_unknown(types.front().c_str())) return std::nullopt;
    return types.front();
}

bool GioDefaultApplications::contentTypeIsA(const std::string& contentType, const std::string& ancestor) {
    // The shared MIME database's parents (sub-class-of), followed to the top.
    return g_content_type_is_a(contentType.c_str(), ancestor.c_str()) != FALSE;
}

std::optional<std::filesystem::path> GioDefaultApplications::defaultApplicationForContentType(
    const std::string& contentType, Role role, Error* error) {
    std::optional<std::filesystem::path> path;
    if (role == Role::Editor) {
        GOwned<GAppInfo> info(g_app_info_get_default_for_type(contentType.c_str(), FALSE));
        path = pathOf(info.get());
    } else {
        GList* all = g_app_info_get_all_for_type(contentType.c_str());
        if (all) path = pathOf(G_APP_INFO(all->data));
        g_list_free_full(all, g_object_unref);
    }
    if (!path) Error::report(error, Error(kDomain, 1, "no application opens " + contentType));
    return path;
}

std::string GioDefaultApplications::displayNameOfApplication(const std::filesystem::path& path) {
    GOwned<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(path.c_str()));
    if (info) {
        if (const char* name = g_app_info_get_display_name(G_APP_INFO(info.get())); name && *name)
            return name;
    }
    return path.filename().string();
}

bool GioDefaultApplications::openFile(const std::filesystem::path& file,
                                      const std::filesystem::path& application, Error* error) {
    GOwned<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(application.c_str()));
    if (!info)
        return Error::report(error, Error(kDomain, 2, "not an application: " + application.string()));
    GOwned<GFile> target(g_file_new_for_path(file.c_str()));
    GList files{};
    files.data = target.get();
    // The application gets the user's own bus address (none when the user
    // has none): the stand-in this process uses for a bus that did not
    // answer at its start would cut the application off from it for its
    // whole life.
    GOwned<GAppLaunchContext> context(g_app_launch_context_new());
    if (const SessionBusProbe* settled = settledSessionBus(); settled && !settled->address.empty())
        g_app_launch_context_setenv(context.get(), "DBUS_SESSION_BUS_ADDRESS", settled->address.c_str());
    else if (settled)
        g_app_launch_context_unsetenv(context.get(), "DBUS_SESSION_BUS_ADDRESS");
    GError* gerror = nullptr;
    if (!g_app_info_launch(G_APP_INFO(info.get()), &files, context.get(), &gerror))
        return Error::report(error, errorOf("opening " + file.string(), gerror));
    return true;
}

}  // namespace nuv
