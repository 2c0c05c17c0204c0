#pragma once

#include <mutex>
#include <string>

namespace nuv {

// An origin the allow-list accepted: its text exactly as it was given, and
// whether it was accepted through the service's own domains (otherwise only
// through the administrator's "Domains" list, which asks the user's consent).
class NUVHTTPOrigin {
public:
    NUVHTTPOrigin(std::string origin, bool isNuvDomain)
        : origin_(std::move(origin)), isNuvDomain_(isNuvDomain) {}

    NUVHTTPOrigin(const NUVHTTPOrigin& other) : origin_(other.origin()), isNuvDomain_(other.isNuvDomain_) {}
    NUVHTTPOrigin& operator=(const NUVHTTPOrigin& other) {
        if (this != &other) {
            setOrigin(other.origin());
            isNuvDomain_ = other.isNuvDomain_;
        }
        return *this;
    }

    std::string origin() const {
        std::lock_guard lock(mutex_);
        return origin_;
    }
    void setOrigin(std::string origin) {
        std::lock_guard lock(mutex_);
        origin_ = std::move(origin);
    }
    bool isNuvDomain() const { return isNuvDomain_; }

private:
    mutable std::mutex mutex_;
    std::string origin_;
    bool isNuvDomain_;
};

}  // namespace nuv
