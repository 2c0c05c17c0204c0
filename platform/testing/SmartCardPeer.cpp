/*
 * Counts certificates on one token by running pkcs11-tool through the shell, and counts identities
 * in a JSON answer, so benchmarks can compare the two numbers.
 */
#include "platform/testing/SmartCardPeer.h"

#include <cstdio>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nuv::bench {

std::vector<std::string> pkcs11ToolListing(const std::string& module, const std::string& token) {
    return {"pkcs11-tool", "--module", module, "--token-label", token, "--list-objects", "--type", "cert"};
}

int certificatesPkcs11ToolLists(const std::string& module, const std::string& token) {
    // Words are quoted for the shell; none of the benchmarks' holds a quote.
    std::string command;
    for (const std::string& word : pkcs11ToolListing(module, token)) {
        // A single quote cannot be carried inside single-quote shell quoting, so such a word makes
        // the count fail.
        if (word.find('\'') != std::string::npos) return -1;
        command += "'" + word + "' ";
    }
    // Standard error is discarded so only the tool's listing lines are read.
    FILE* out = ::popen((command + "2>/dev/null").c_str(), "r");
    if (!out) return -1;
    int count = 0;
    char line[4096];
    // A line longer than the buffer is read in pieces, but only the piece at a line's start can
    // begin with the marker.
    while (std::fgets(line, sizeof line, out))
        if (std::string_view(line).starts_with("Certificate Object")) ++count;
    // A nonzero exit status gives -1 even when certificate lines were counted.
    return ::pclose(out) == 0 ? count : -1;
}

std::size_t identitiesInListing(const std::string& answer) {
    // With no callback and exceptions off, bad JSON yields a discarded value, which is not an
    // object, so the result is 0.
    const auto json = nlohmann::json::parse(answer, nullptr, false);
    return json.is_object() && json.contains("identities") && json["identities"].is_object()
               ? json["identities"].size()
               : 0;
}

}  // namespace nuv::bench
