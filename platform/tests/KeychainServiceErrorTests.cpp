// The Secret Service adapter on a private session bus of its own: with no
// keyring service on the bus (none owns its name, none can be started) every
// operation fails with NotAvailable; a service that is there but answers with
// an error fails with another status, never NotAvailable: callers tell "no
// keyring in this session" from "a keyring that failed".
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/Keychain.h"
#include "platform/linux/ProcSpawn.h"
#include "platform/linux/SecretServiceKeychain.h"

namespace nuv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A Secret Service that owns its name and answers every session request with
// an error.
const char* const FailingService = R"(
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
class Service(dbus.service.Object):
    @dbus.service.method('org.freedesktop.Secret.Service', in_signature='sv', out_signature='vo')
    def OpenSession(self, algorithm, value):
        raise dbus.exceptions.DBusException('the keyring failed', name='org.freedesktop.DBus.Error.Failed')
service = Service(bus, '/org/freedesktop/secrets')
name = dbus.service.BusName('org.freedesktop.secrets', bus)
GLib.MainLoop().run()
)";

fs::path busSocket() { return fs::temp_directory_path() / ("nuv-keyring-bus-" + std::to_string(::getpid())); }

class PrivateBus : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Before the first call: GLib keeps the bus it connected to. The bus
        // offers no services.
        const fs::path config = busSocket().string() + ".conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><auth>EXTERNAL</auth><listen>unix:path="
                              << busSocket().string()
                              << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
                                 "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                 "</busconfig>\n";
        Error error;
        busProcess_ = spawnDetached("/usr/bin/dbus-daemon", {"--config-file=" + config.string(), "--nofork"}, &error);
        ASSERT_GT(busProcess_, 0) << error.message;
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(busSocket()) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(fs::exists(busSocket()));
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + busSocket().string()).c_str(), 1);
    }
    static void TearDownTestSuite() {
        if (serviceProcess_ > 0) ::kill(serviceProcess_, SIGTERM);
        if (busProcess_ > 0) ::kill(busProcess_, SIGTERM);
        std::error_code ec;
        fs::remove(busSocket(), ec);
        fs::remove(busSocket().string() + ".conf", ec);
    }
    static int busProcess_;
    static int serviceProcess_;
    SecretServiceKeychain keychain;
};
int PrivateBus::busProcess_ = 0;
int PrivateBus::serviceProcess_ = 0;

TEST_F(PrivateBus, NoServiceIsNotAvailableAndAServiceThatFailsIsAnotherError) {
    const GenericPassword item{"Nuv Edit Finder Extension", "file_id - 1", "group", "", false, "{}"};
    Error error;
    EXPECT_FALSE(keychain.deleteGenericPasswords(item.service, item.accessGroup, &error));
    EXPECT_EQ(error.code, KeychainStatus::NotAvailable) << error.description();
    EXPECT_FALSE(keychain.addGenericPassword(item, &error));
    EXPECT_EQ(error.code, KeychainStatus::NotAvailable) << error.description();

    Error spawnError;
    serviceProcess_ = spawnDetached("/usr/bin/python3", {"-c", FailingService}, &spawnError);
    ASSERT_GT(serviceProcess_, 0) << spawnError.message;
    // Until the service owns its name, the bus has none to offer.
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        error = Error();
        keychain.deleteGenericPasswords(item.service, item.accessGroup, &error);
        if (error.code != KeychainStatus::NotAvailable || std::chrono::steady_clock::now() > end) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(error.domain, KeychainErrorDomain);
    EXPECT_EQ(error.code, KeychainStatus::IO) << error.description();
    EXPECT_NE(error.message.find("the keyring failed"), std::string::npos) << error.message;
    EXPECT_FALSE(keychain.addGenericPassword(item, &error));
    EXPECT_EQ(error.code, KeychainStatus::IO) << error.description();
}

}  // namespace
}  // namespace nuv
