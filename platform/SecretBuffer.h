#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

namespace nuv {

// A secret's one buffer: wiped when it is cleared or destroyed, moved without
// leaving a copy behind, and never copied.
class SecretBuffer {
public:
    SecretBuffer() = default;
    explicit SecretBuffer(std::string_view text) : bytes_(text.begin(), text.end()) {}
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    // A vector's move hands over its heap block: nothing stays behind.
    SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) { other.clear(); }
    SecretBuffer& operator=(SecretBuffer&& other) noexcept {
        if (this != &other) {
            clear();
            bytes_ = std::move(other.bytes_);
            other.clear();
        }
        return *this;
    }
    ~SecretBuffer() { clear(); }

    void clear() {
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_.clear();
    }
    std::string_view text() const { return {bytes_.data(), bytes_.size()}; }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }

private:
    std::vector<char> bytes_;
};

}  // namespace nuv
