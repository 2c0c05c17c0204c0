#pragma once

#include <filesystem>

#include "platform/ProcessList.h"

namespace nuv {

// The process list from `<root>/proc`.
class ProcProcessList final : public ProcessList {
public:
    explicit ProcProcessList(std::filesystem::path root = "/") : root_(std::move(root)) {}
    std::optional<std::vector<ListedProcess>> processes(Error* error) override;

    // The kernel keeps this many bytes of a command name.
    static constexpr std::size_t kCommandNameLength = 15;

private:
    std::filesystem::path root_;
};

}  // namespace nuv
