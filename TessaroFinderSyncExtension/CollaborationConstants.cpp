/*
 * Defines the accessor for the collaboration service name declared in the extension's constants.
 */
#include "TessaroFinderSyncExtension/CollaborationConstants.h"

namespace nuv {

std::string getCollaborationRequestName() { return kCollaborationServiceName; }

}  // namespace nuv
