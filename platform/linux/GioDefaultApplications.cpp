#include "platform/linux/GioDefaultApplications.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <memory>

#include "platform/Error.h"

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

std::optional<std::string> GioDefaultApplications::contentTypeForExtension(const std::string& extension) {
    // A C string ends at a NUL, a "/" would make another file name, and with
    // a "." the name's extension would be only the part after it.
    if (extension.empty() || extension.find_first_of(std::string("/.\0", 3)) != std::string::npos)
        return std::nullopt;
    const std::string name = "x." + extension;
    gboolean uncertain = FALSE;
    GText type(g_content_type_guess(name.c_str(), nullptr, 0, &uncertain));
    if (!type || uncertain || g_content_type_is_unknown(type.get())) return std::nullopt;
    return std::string(type.get());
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
    GError* gerror = nullptr;
    if (!g_app_info_launch(G_APP_INFO(info.get()), &files, nullptr, &gerror))
        return Error::report(error, errorOf("opening " + file.string(), gerror));
    return true;
}

}  // namespace nuv
