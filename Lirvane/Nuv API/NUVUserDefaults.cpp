/*
 * Reads the group suite's "Environment" setting, synchronizing the suite before each read.
 */
#include "Lirvane/Nuv API/NUVUserDefaults.h"

#include "platform/Preferences.h"

namespace nuv {

std::string NUVUserDefaults::getEnvironment() {
    UserDefaults suite = UserDefaults::suite(kGroupSuiteName);
    suite.synchronize();
    return suite.string("Environment").value_or("Prod");
}

}  // namespace nuv
