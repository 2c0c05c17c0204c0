#include "platform/linux/DmiSerialNumber.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace nuv {

SerialNumber::Reading DmiSerialNumber::readSerialNumber() {
    std::error_code error;
    if (!std::filesystem::is_directory(dmiFolder_, error)) return {Status::NoPlatformDevice, {}};
    std::ifstream file(dmiFolder_ / "product_serial", std::ios::binary);
    if (!file) return {Status::NotReadable, {}};
    std::string value((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return {Status::NotReadable, {}};
    // The kernel ends each attribute with one line break that is not part of it.
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return {Status::Found, std::move(value)};
}

}  // namespace nuv
