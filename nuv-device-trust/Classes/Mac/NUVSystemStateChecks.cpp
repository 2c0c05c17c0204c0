#include "nuv-device-trust/Classes/Shared/NUVPostureCheckRunner.h"

namespace nuv {

void addSystemStateCheckFactories(NUVPostureCheckFactories&) {}

}  // namespace nuv
