#pragma once

#include <optional>
#include <string>

namespace nuv {

// The REST client of the cloud service.
class NUVV2Api {
public:
    // The "User-Agent" of every request the cloud client sends, made on the
    // first call and kept for the life of the process:
    // "Nuv Edit/<version>;Darwin/<os version>;<processor>/<machine>", or with
    // the installation type: "Nuv Edit/<version>/<type>;Darwin/...".
    static std::string userAgentString();

    // The text from its parts, as userAgentString fills it.
    static std::string makeUserAgentString(const std::string& shortVersion,
                                           const std::optional<std::string>& installationType,
                                           const std::string& productVersion,
                                           const std::string& processor, const std::string& machine);
};

}  // namespace nuv
