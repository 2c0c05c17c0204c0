#pragma once

#include <limits>
#include <string>

namespace nuv {

// One row of the transfers window: a stored file being downloaded for
// opening. `progress` is the fraction done (not limited to 0..1), or NaN
// while it is unknown.
struct DataTransferItem {
    std::string id;        // the file id; unique within the list
    std::string filename;
    float progress = std::numeric_limits<float>::quiet_NaN();
};

}  // namespace nuv
