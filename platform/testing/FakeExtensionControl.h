#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ExtensionControl.h"

namespace nuv::testing {

// Records every request; a test decides what each one does and answers.
class FakeExtensionControl final : public ExtensionControl {
public:
    struct Request {
        bool use;  // true: turned on, false: turned off
        std::string bundleIdentifier;
        friend bool operator==(const Request&, const Request&) = default;
    };

    // Called with each request before it is answered (outside the lock).
    void onRequest(std::function<void(const Request&)> handler);
    // Every later request fails with this error.
    void failWith(Error error);

    std::vector<Request> requests() const;

    bool useExtension(const std::string& bundleIdentifier, Error* error = nullptr) override;
    bool ignoreExtension(const std::string& bundleIdentifier, Error* error = nullptr) override;

private:
    bool handle(Request request, Error* error);

    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::function<void(const Request&)> handler_;
    std::optional<Error> failure_;
};

}  // namespace nuv::testing
