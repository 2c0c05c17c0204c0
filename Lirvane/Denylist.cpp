#include "Lirvane/Denylist.h"

#include <algorithm>

namespace nuv {

std::string fileNameExtension(std::string_view fileName) {
    if (const auto slash = fileName.rfind('/'); slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
    const auto dot = fileName.rfind('.');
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
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
    return denylistedFileTypes().count(upper) != 0;
}

bool Denylist::isDenylistedFileName(std::string_view fileName) {
    const std::string extension = fileNameExtension(fileName);
    return !extension.empty() && isDenylisted(extension);
}

}  // namespace nuv
