/*
 * Answers each call at once from values the test stored, under one mutex, and keeps a log a test
 * can read back: authorization requests are counted and added notification requests are kept in
 * order. Completions and the response handler are always called after the lock is released.
 */
#include "platform/testing/FakeUserNotificationCenter.h"

namespace nuv::testing {

void FakeUserNotificationCenter::answerAuthorizationWith(AuthorizationAnswer answer) {
    std::lock_guard lock(mutex_);
    authorization_ = std::move(answer);
}

void FakeUserNotificationCenter::failAdditionsWith(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    additionError_ = std::move(error);
}

// The answer is copied under the lock and the completion runs outside it, so a completion that
// calls back into this object does not deadlock on the non-recursive mutex.
void FakeUserNotificationCenter::requestAuthorization(AuthorizationCompletion completion) {
    AuthorizationAnswer answer;
    {
        std::lock_guard lock(mutex_);
        ++authorizationRequests_;
        answer = authorization_;
    }
    if (completion) completion(answer.granted, answer.error);
}

// The request is recorded even when additions are set to fail.
void FakeUserNotificationCenter::addRequest(const UserNotificationRequest& request,
                                            AddCompletion completion) {
    std::optional<Error> error;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        error = additionError_;
    }
    if (completion) completion(error);
}

void FakeUserNotificationCenter::setResponseHandler(ResponseHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

bool FakeUserNotificationCenter::respond(const std::string& identifier) {
    ResponseHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    if (!handler) return false;
    handler(identifier);
    return true;
}

int FakeUserNotificationCenter::authorizationRequests() const {
    std::lock_guard lock(mutex_);
    return authorizationRequests_;
}

std::vector<UserNotificationRequest> FakeUserNotificationCenter::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace nuv::testing
