/*
 * Fakes the extension switch for tests: each use or ignore call becomes a Request that is logged,
 * shown to an optional test handler, and answered with success or a scripted error.
 */
#include "platform/testing/FakeExtensionControl.h"

#include <utility>

namespace nuv::testing {

void FakeExtensionControl::onRequest(std::function<void(const Request&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void FakeExtensionControl::failWith(Error error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
}

std::vector<FakeExtensionControl::Request> FakeExtensionControl::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool FakeExtensionControl::handle(Request request, Error* error) {
    std::function<void(const Request&)> handler;
    std::optional<Error> failure;
    {
        std::lock_guard lock(mutex_);
        // Logged before any failure applies, so failed requests still appear in requests().
        requests_.push_back(request);
        handler = handler_;
        failure = failure_;
    }
    // The handler and the failure are copies taken under the lock. The handler runs unlocked, so
    // it may call requests() or failWith() without deadlocking. A failWith() from inside it
    // affects only later requests, because this request's failure was already copied.
    if (handler) handler(request);
    if (failure) return Error::report(error, *failure);
    return true;
}

bool FakeExtensionControl::useExtension(const std::string& bundleIdentifier, Error* error) {
    return handle({true, bundleIdentifier}, error);
}

bool FakeExtensionControl::ignoreExtension(const std::string& bundleIdentifier, Error* error) {
    return handle({false, bundleIdentifier}, error);
}

}  // namespace nuv::testing
