#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace nuv {

// A file name's extension: the text after the last dot of its last path
// component, "" when it has no dot ("x.tar.exe" gives "exe", ".exe" gives
// "exe", "exe" and "x." give ""). Every deny-list check and the opener use it.
std::string fileNameExtension(std::string_view fileName);

// The file-name extensions (upper case, without the dot) of files the system
// never downloads for editing and whose application it never names: files
// that a default handler would run or install.
class Denylist {
public:
    // A text is deny-listed when the set holds it exactly; callers upper-case
    // the extension first.
    static const std::unordered_set<std::string>& denylistedFileTypes();

    // The upper-case form of `extension` (ASCII letters only) is in the set.
    static bool isDenylisted(const std::string& extension);

    // The extension of `fileName` (fileNameExtension) is deny-listed.
    static bool isDenylistedFileName(std::string_view fileName);
};

}  // namespace nuv
