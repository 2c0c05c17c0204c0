/*
 * Checks the DMI serial reader against a temporary folder. Each case rewrites or removes
 * product_serial and compares the status and text read. A folder that does not exist at all gives
 * NoPlatformDevice, which is distinct from a missing attribute.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/linux/DmiSerialNumber.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

// The adapter over the DMI folder: only the kernel's closing line break is
// taken off; everything else is the platform's own text.
TEST(DmiSerialNumberTest, ReadsTheProductSerialAsTheKernelGivesIt) {
    testing::TemporaryDirectory dir("dmi");
    struct Case {
        const char* name;
        std::optional<std::string> fileContent;  // none: no product_serial
        SerialNumber::Status status;
        std::string value;
    } cases[] = {
        {"plain", std::string("C02XY\n"), SerialNumber::Status::Found, "C02XY"},
        {"blanks kept", std::string(" C02XY \t\n"), SerialNumber::Status::Found, " C02XY \t"},
        {"only one line break removed", std::string("C02XY\n\n"), SerialNumber::Status::Found,
         "C02XY\n"},
        {"empty", std::string(""), SerialNumber::Status::Found, ""},
        {"no attribute", std::nullopt, SerialNumber::Status::NotReadable, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file first keeps one case's file from carrying into the next, which matters
        // for the no-attribute case.
        std::filesystem::remove(dir.path() / "product_serial");
        if (c.fileContent) std::ofstream(dir.path() / "product_serial") << *c.fileContent;
        const auto reading = DmiSerialNumber(dir.path()).readSerialNumber();
        EXPECT_EQ(reading.status, c.status);
        EXPECT_EQ(reading.value, c.value);
    }

    // A path that is not there, unlike a folder without the file.
    const auto none = DmiSerialNumber(dir.path() / "missing").readSerialNumber();
    EXPECT_EQ(none.status, SerialNumber::Status::NoPlatformDevice);
}

}  // namespace
}  // namespace nuv
