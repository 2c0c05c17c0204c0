#include "Lirvane/Shell/ComponentLogger.h"

namespace nuv {

std::string ComponentLogger::qualifiedName(std::string_view signature) {
    // The name ends at the first parenthesis outside template brackets (a
    // lambda's own comes after it); the return type ends at the last blank
    // before that outside brackets.
    int depth = 0;
    size_t start = 0;
    size_t end = signature.size();
    for (size_t i = 0; i < signature.size(); ++i) {
        const char c = signature[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>' && depth > 0) {
            --depth;
        } else if (depth == 0 && c == ' ') {
            start = i + 1;
        } else if (depth == 0 && c == '(' && i > start) {
            end = i;
            break;
        }
    }
    std::string_view name = signature.substr(start, end - start);
    if (name.starts_with("nuv::")) name.remove_prefix(5);
    return name.empty() ? std::string(signature) : std::string(name);
}

}  // namespace nuv
