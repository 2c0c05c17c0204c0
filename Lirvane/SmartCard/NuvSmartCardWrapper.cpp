/*
 * Resolves NuvSmartCardWrapper::shared() through the Platform registry lookup for that type.
 */
#include "Lirvane/SmartCard/NuvSmartCardWrapper.h"

#include "platform/Platform.h"

namespace nuv {

std::shared_ptr<NuvSmartCardWrapper> NuvSmartCardWrapper::shared() { return Platform::find<NuvSmartCardWrapper>(); }

}  // namespace nuv
