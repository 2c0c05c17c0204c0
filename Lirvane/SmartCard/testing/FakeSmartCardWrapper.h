#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Lirvane/SmartCard/NuvSmartCardWrapper.h"

namespace nuv::testing {

// A smart-card wrapper that keeps every request and answers with what the
// test says: a fixed text, or what a function of the request returns (which
// may throw, to play a component that raises).
class FakeSmartCardWrapper final : public NuvSmartCardWrapper {
public:
    struct Call {
        std::string request;
        std::thread::id thread;
    };

    void answerWith(std::string answer) {
        std::lock_guard lock(mutex_);
        answer_ = [answer = std::move(answer)](const std::string&) { return answer; };
    }
    void answerWith(std::function<std::string(const std::string&)> answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }

    std::string executeCommand(const std::string& requestJson) override {
        std::function<std::string(const std::string&)> answer;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({requestJson, std::this_thread::get_id()});
            answer = answer_;
        }
        return answer ? answer(requestJson) : std::string();
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::function<std::string(const std::string&)> answer_;
};

}  // namespace nuv::testing
