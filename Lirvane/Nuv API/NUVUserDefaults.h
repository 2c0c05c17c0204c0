#pragma once

#include <string>

namespace nuv {

// Reads of the application group's preferences suite for the cloud client.
class NUVUserDefaults {
public:
    // The application group's suite that the suite's programs share.
    static constexpr const char* kGroupSuiteName = "T4KQ9WZR2J.com.nuv.tools";

    // "Environment" of the group suite as stored (a number as its text), or
    // "Prod" when there is none. Read anew on every call.
    static std::string getEnvironment();
};

}  // namespace nuv
