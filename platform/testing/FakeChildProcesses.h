#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ChildProcesses.h"

namespace nuv {

// Children that never run: each program answers what the test set for it,
// and every request is kept. A program without an answer is missing
// (not started, ENOENT).
class FakeChildProcesses final : public ChildProcesses {
public:
    using Handler = std::function<ChildOutput(const ChildRequest&)>;

    void answer(const std::string& program, ChildOutput output) {
        answerWith(program, [output](const ChildRequest&) { return output; });
    }
    void answerWith(const std::string& program, Handler handler) {
        std::lock_guard lock(mutex_);
        handlers_[program] = std::move(handler);
    }
    // A child that exited with `status` after printing `output`.
    static ChildOutput exited(int status, std::string output = {}, std::string errorOutput = {}) {
        ChildOutput out;
        out.started = true;
        out.exitStatus = status;
        out.output = std::move(output);
        out.errorOutput = std::move(errorOutput);
        return out;
    }

    ChildOutput run(const ChildRequest& request) override {
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            auto found = handlers_.find(request.program.string());
            if (found != handlers_.end()) handler = found->second;
        }
        if (handler) return handler(request);
        ChildOutput missing;
        missing.error = errnoError("posix_spawn " + request.program.string(), 2 /* ENOENT */);
        return missing;
    }

    std::vector<ChildRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t runsOf(const std::string& program) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& r : requests_) n += r.program == program;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Handler> handlers_;
    std::vector<ChildRequest> requests_;
};

}  // namespace nuv
