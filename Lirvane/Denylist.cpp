/*
 * Decides whether a file may be downloaded, opened or given an application, using three tests of
 * rising reach. The first checks the extension against a fixed upper-case set, the second checks
 * every content type the MIME database gives the name, and the third checks the type the opener
 * picks by extension alone. Types are judged through DefaultApplications' contentTypeIsA, so a
 * type derived from a refused one is refused too, except anything that is JSON. Both lists are
 * function-local statics built on first use and never changed.
 */
#include "Lirvane/Denylist.h"

#include <algorithm>
#include <optional>

#include "Lirvane/NUVDefaultAppHandler.h"
#include "platform/DefaultApplications.h"
#include "platform/Platform.h"

namespace nuv {

std::string fileNameExtension(std::string_view fileName) {
    // Only the last path component counts, so a dot in a folder name never yields an extension:
    // "a.b/c" gives "".
    if (const auto slash = fileName.rfind('/'); slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
    const auto dot = fileName.rfind('.');
    // A leading dot counts, so ".bashrc" gives "bashrc", which the set holds in upper case.
    return dot == std::string_view::npos ? std::string() : std::string(fileName.substr(dot + 1));
}

const std::unordered_set<std::string>& Denylist::denylistedFileTypes() {
    static const std::unordered_set<std::string> types{
        "A6P",      "AC",        "APP",         "APPLESCRIPT", "AS",      "ACR",      "ACTION",
        "AIR",      "AWK",       "BASHRC",      "BASH_LOGIN",  "BASH_LOGOUT", "BASH_PROFILE",
        "BAT",      "BSH",       "CGI",         "CHM",         "CMD",     "COM",      "COMMAND",
        "CSH",      "DEK",       "DLD",         "DLL",         "DMG",     "DS",       "EBM",
        "ESH",      "EXE",       "EXEC",        "EZS",         "FKY",     "FRS",      "FXP",
        "GADGET",   "GDOC",      "GSHEET",      "GSLIDES",     "HMS",     "HTA",      "ICD",
        "INX",      "IPF",       "ISU",         "JAR",         "JS",      "JSE",      "JSX",
        "KIX",      "LNK",       "LUA",         "MCR",         "MEM",     "MPX",      "MS",
        "MSI",      "MSP",       "MST",         "OBS",         "PAF",     "PEX",      "PIF",
        "PRC",      "PRG",       "PS1",         "PS1XML",      "PS2",     "PS2XML",   "PSC1",
        "PSC2",     "PVD",       "PWC",         "PY",          "PYC",     "PYO",      "QPX",
        "RBX",      "REG",       "RGS",         "ROX",         "RPJ",     "SCAR",     "SCR",
        "SCRIPT",   "SCT",       "SHB",         "SHS",         "SPR",     "TERMINAL", "TLB",
        "TMS",      "U3P",       "UDF",         "URL",         "VB",      "VBE",      "VBS",
        "VBSCRIPT", "WCM",       "WPK",         "WS",          "WSF",     "XQT",
        // What a default handler runs or installs on Linux: desktop entries,
        // shell scripts, self-running archives and packages.
        "DESKTOP",  "SH",        "BASH",        "ZSH",         "KSH",     "FISH",     "RUN",
        "APPIMAGE", "DEB",       "RPM",         "FLATPAKREF",  "FLATPAKREPO", "SNAP",
    };
    return types;
}

bool Denylist::isDenylisted(const std::string& extension) {
    std::string upper = extension;
    // Only ASCII a to z change, with no locale-dependent toupper, so other bytes pass through and
    // "Exe" and "exe" both match "EXE".
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
    return denylistedFileTypes().count(upper) != 0;
}

// The order only changes where any_of stops, not the answer.
const std::vector<std::string>& Denylist::refusedContentTypes() {
    static const std::vector<std::string> types{
        // Desktop entries (".desktop", ".kdelnk").
        "application/x-desktop",
        // Executables and shared libraries; most scripts derive from
        // application/x-executable in the MIME database.
        "application/x-executable", "application/x-pie-executable", "application/x-sharedlib",
        // Scripts: shell, Python (source and byte code), Perl, Ruby, awk, Lua,
        // JavaScript, VBScript, and Windows registry and Internet shortcut files.
        "application/x-shellscript", "application/x-csh", "text/x-python", "text/x-python3",
        "application/x-python-bytecode", "application/x-perl", "application/x-ruby", "application/x-awk",
        "text/x-lua", "application/javascript", "text/vbscript", "text/x-ms-regedit", "application/x-mswinurl",
        "application/vnd.ms-htmlhelp",
        // Packages and installable bundles.
        "application/vnd.debian.binary-package", "application/x-rpm", "application/vnd.flatpak",
        "application/vnd.flatpak.ref", "application/vnd.flatpak.repo", "application/vnd.snap",
        "application/vnd.appimage", "application/x-iso9660-appimage", "application/x-apple-diskimage",
        // Java archives and launch files.
        "application/x-java-archive", "application/x-java-jnlp-file",
        // Windows programs and installers.
        "application/x-ms-dos-executable", "application/x-msdownload", "application/x-msi",
    };
    return types;
}

bool Denylist::isRefusedContentType(const std::string& contentType) {
    auto& database = Platform::get<DefaultApplications>();
    // Checked first, so a type that is JSON or derives from it is let through even when it also
    // derives from a refused type.
    if (database.contentTypeIsA(contentType, "application/json")) return false;
    const auto& refused = refusedContentTypes();
    return std::any_of(refused.begin(), refused.end(),
                       [&](const std::string& type) { return database.contentTypeIsA(contentType, type); });
}

bool Denylist::isRefusedFileName(std::string_view fileName) {
    const std::string extension = fileNameExtension(fileName);
    if (isDenylisted(extension)) return true;
    // One refused type among all the types the name gets is enough.
    const auto types = Platform::get<DefaultApplications>().everyContentTypeForFileName(std::string(fileName));
    if (std::any_of(types.begin(), types.end(), [](const std::string& type) { return isRefusedContentType(type); }))
        return true;
    // The opener chooses the application by the type of "x.<extension>",
    // which a pattern the whole name never meets ("x.*") may give.
    const std::optional<std::string> opening = NUVDefaultAppHandler::contentTypeForExtension(extension);
    // When the bare extension has no type, this last test lets the file pass.
    return opening && isRefusedContentType(*opening);
}

bool Denylist::isRefusedExtension(const std::string& extension) {
    if (extension.empty()) return false;
    // The deny list sees the extension as given, and ".exe" is not in the set, so it goes on to
    // the next step.
    if (isDenylisted(extension)) return true;
    const std::string bare = extension.front() == '.' ? extension.substr(1) : extension;
    // ".exe" becomes "exe" and then "x.exe", which isRefusedFileName refuses by its extension. "."
    // leaves nothing and is allowed.
    return !bare.empty() && isRefusedFileName("x." + bare);
}

}  // namespace nuv
