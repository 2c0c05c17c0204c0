#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/UserNotificationCenter.h"

namespace nuv::testing {

// A notification centre in memory. It answers every request at once, on the
// calling thread, as the test set it to, records what it was given, and
// plays the user's click with respond().
class FakeUserNotificationCenter final : public UserNotificationCenter {
public:
    struct AuthorizationAnswer {
        bool granted = true;
        std::optional<Error> error;
    };

    void answerAuthorizationWith(AuthorizationAnswer answer);
    // The error each later addition fails with; nothing: they succeed.
    void failAdditionsWith(std::optional<Error> error);

    void requestAuthorization(AuthorizationCompletion completion) override;
    void addRequest(const UserNotificationRequest& request, AddCompletion completion) override;
    void setResponseHandler(ResponseHandler handler) override;

    // The user clicks the notice `identifier`: the handler hears it. False
    // when no handler is set.
    bool respond(const std::string& identifier);

    int authorizationRequests() const;
    std::vector<UserNotificationRequest> requests() const;

private:
    mutable std::mutex mutex_;
    AuthorizationAnswer authorization_;
    std::optional<Error> additionError_;
    ResponseHandler handler_;
    int authorizationRequests_ = 0;
    std::vector<UserNotificationRequest> requests_;
};

}  // namespace nuv::testing
