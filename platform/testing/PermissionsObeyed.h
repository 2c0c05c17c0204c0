#pragma once

// Makes file permissions bind the calling thread even when it runs as root:
// while an object lives, the thread has no CAP_DAC_OVERRIDE and no
// CAP_DAC_READ_SEARCH in its effective set, so opening a file of mode 0000
// fails with EACCES, as it does for any other user. Linux keeps capabilities
// per thread; the raw system call (not a library wrapper that would spread
// the change to every thread) changes this thread alone, and the permitted
// set keeps both, so they come back when the object goes. Threads started
// meanwhile inherit the reduced set.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nuv::testing {

class PermissionsObeyed {
public:
    PermissionsObeyed() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        changed_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~PermissionsObeyed() {
        if (changed_) ::syscall(SYS_capset, &header_, saved_);
    }
    PermissionsObeyed(const PermissionsObeyed&) = delete;
    PermissionsObeyed& operator=(const PermissionsObeyed&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool changed_ = false;
};

}  // namespace nuv::testing
