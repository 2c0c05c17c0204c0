#pragma once

// What the smart-card benchmarks compare the suite's listing with:
// `pkcs11-tool --list-objects --type cert` on one token, and the count of
// identities in the suite's answer.

#include <cstddef>
#include <string>
#include <vector>

namespace nuv::bench {

// The tool's command listing the certificates on the token labelled `token`
// of the PKCS#11 module `module`.
std::vector<std::string> pkcs11ToolListing(const std::string& module, const std::string& token);

// How many certificates that command lists, from its output; -1 when it failed.
int certificatesPkcs11ToolLists(const std::string& module, const std::string& token);

// The identities in an answer to {"command":"listIdentities"}: an object with
// one member for each; 0 for any other answer.
std::size_t identitiesInListing(const std::string& answer);

}  // namespace nuv::bench
