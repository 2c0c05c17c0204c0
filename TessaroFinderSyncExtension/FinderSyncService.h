#pragma once

#include <memory>
#include <string>

#include "TessaroFinderSyncExtension/ExtensionService.h"

namespace nuv {
class FinderSync;
}

namespace nuv::finderext {

// The principal class on the socket: turns checked requests into calls of
// `FinderSync` and of the collaboration documents it exports, and their
// answers into JSON (values by parameter name, errors as {"domain", "code"},
// dates as seconds since 1970).
class FinderSyncService : public ServiceHandler {
public:
    explicit FinderSyncService(std::shared_ptr<FinderSync> finderSync);

    void handlePrincipal(const Request& request, const Replier& replier) override;
    std::shared_ptr<ProtocolSession> connect(const std::string& endpoint, std::string* refusal) override;

private:
    std::shared_ptr<FinderSync> finderSync_;
};

}  // namespace nuv::finderext
