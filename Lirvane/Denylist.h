#pragma once

#include <string>
#include <unordered_set>

namespace nuv {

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
};

}  // namespace nuv
