#include "logging/Log.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace nuv::log_detail {

std::uint64_t currentThreadId() {
    thread_local const std::uint64_t id = static_cast<std::uint64_t>(::syscall(SYS_gettid));
    return id;
}

}  // namespace nuv::log_detail
