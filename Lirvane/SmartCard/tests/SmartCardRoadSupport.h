#pragma once

// A web page's road to the smart cards, as the road test and its benchmark
// drive it: a SoftHSM2 token made here, the real Nuv Local Com Server and the
// real Nuv Edit on the sandbox's session bus, and a page's POST on loopback.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "Nuv Local Com Server/tests/ServerTestSupport.h"
#include "platform/linux/ProcRunningApplications.h"

namespace nuv::roadtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using servertest::env;
using servertest::Response;

inline const fs::path EditExecutable = NUV_EDIT_EXECUTABLE;
inline constexpr const char* EditIdentifier = "com.Nuv.Nuv-Edit";
inline constexpr const char* ServerIdentifier = "com.nuv.Nuv-Local-Com-Server";
inline constexpr const char* SoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";
inline constexpr const char* TokenPin = "1234";

// Runs a shell script quietly; true when it succeeded.
inline bool sh(const std::string& script) {
    return std::system(("(set -e; " + script + ") >/dev/null 2>&1").c_str()) == 0;
}

// One SoftHSM2 token in a folder of its own, picked by SOFTHSM2_CONF, which is
// set in this process's environment for the programs it starts.
class SoftHsmToken {
public:
    SoftHsmToken(fs::path dir, const std::string& label) : dir_(std::move(dir)), label_(label) {
        fs::create_directories(dir_ / "tokens");
        std::ofstream(dir_ / "softhsm2.conf") << "directories.tokendir = " << (dir_ / "tokens").string()
                                              << "\nobjectstore.backend = file\n";
        ::setenv("SOFTHSM2_CONF", (dir_ / "softhsm2.conf").c_str(), 1);
        made_ = sh("softhsm2-util --init-token --free --label '" + label + "' --so-pin 12345678 --pin " + TokenPin);
    }
    bool made() const { return made_; }
    const fs::path& dir() const { return dir_; }

    // A private key and its certificate under the id `id` (hex), both labelled
    // `label`; `newkey` as openssl req takes it ("-newkey rsa:2048").
    bool addIdentity(const std::string& id, const std::string& label, const std::string& newkey) {
        const std::string d = dir_.string(), tool = std::string("pkcs11-tool --module ") + SoftHsmModule +
                                                    " --token-label '" + label_ + "' --login --pin " + TokenPin;
        return sh("cd " + d + " && openssl req -x509 " + newkey + " -nodes -keyout " + id + ".key -out " + id +
                  ".pem -days 30 -subj '/CN=" + label + "' -addext keyUsage=critical,digitalSignature" +
                  " && openssl pkcs8 -topk8 -nocrypt -in " + id + ".key -outform DER -out " + id + ".p8" +
                  " && openssl x509 -in " + id + ".pem -outform DER -out " + id + ".der && " + tool +
                  " --write-object " + id + ".p8 --type privkey --id " + id + " --label '" + label + "' && " + tool +
                  " --write-object " + id + ".der --type cert --id " + id + " --label '" + label + "'");
    }

private:
    fs::path dir_;
    std::string label_;
    bool made_ = false;
};

inline std::string pageTarget(const std::optional<std::string>& timeout) {
    std::string target = "/application_request?application=NuvSmartCard";
    if (timeout) target += "&timeout=" + *timeout;
    return target;
}

// A page's POST of `body` to the smart-card route; nothing when no whole
// answer arrives within `limit`.
inline std::optional<Response> pagePost(const std::string& body, const std::optional<std::string>& timeout,
                                        const std::string& origin = servertest::AllowedOrigin,
                                        std::chrono::milliseconds limit = 120s) {
    servertest::RawClient client;
    if (!client.connected() || !client.send(servertest::request("POST", pageTarget(timeout), body, origin)))
        return std::nullopt;
    return client.read(limit);
}

// Nuv Edit's preferences in the sandbox: no update checks.
inline void turnUpdatesOff() {
    servertest::writeText(env("XDG_CONFIG_HOME") / "Nuv" / "Preferences" / (std::string(EditIdentifier) + ".plist"),
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                          "<key>UpgradeDisabled</key><true/></dict></plist>\n");
}

// Where the server starts Nuv Edit from: the build's bundle, linked into the
// installed suite's folder.
inline void installEditBundle() {
    const fs::path installed = env("XDG_DATA_HOME") / "Nuv" / "Nuv Edit" / "Nuv Edit.app";
    fs::create_directories(installed.parent_path());
    std::error_code ec;
    if (!fs::exists(installed, ec))
        fs::create_directory_symlink(EditExecutable.parent_path().parent_path().parent_path(), installed, ec);
}

// Nothing leaves the machine: hosts but loopback go to a proxy where nothing listens.
inline void keepTrafficOnLoopback() {
    for (const char* name : {"https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY"})
        ::setenv(name, "http://127.0.0.1:9", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost,::1", 1);
}

// Ends whatever process owns Nuv Edit's name on the bus (one the server
// started is not this process's child) and waits until the name is free.
inline bool endRunningEdit() {
    const int pid = ProcRunningApplications::ownerProcess(EditIdentifier);
    if (pid > 0) ::kill(pid, SIGTERM);
    return bustest::waitUntil([] { return ProcRunningApplications::ownerProcess(EditIdentifier) == 0; }, 20s);
}

// Nuv Edit as a child of this process, started with `display` (Qt's xcb
// platform on this process's DISPLAY) or without one (offscreen).
class EditProcess {
public:
    explicit EditProcess(bool display) {
        const char* platform = std::getenv("QT_QPA_PLATFORM");
        const std::string saved = platform ? platform : "";
        if (display) ::unsetenv("QT_QPA_PLATFORM");
        else ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        child_ = std::make_unique<bustest::Child>(EditExecutable, std::vector<std::string>{},
                                                  env("HOME") / (display ? "edit-display-stderr.txt" : "edit-stderr.txt"));
        if (platform) ::setenv("QT_QPA_PLATFORM", saved.c_str(), 1);
        else ::unsetenv("QT_QPA_PLATFORM");
        running_ = bustest::waitUntil([] { return ProcRunningApplications::ownerProcess(EditIdentifier) > 0; }, 60s);
    }
    bool running() const { return running_; }
    bustest::Child& child() { return *child_; }

private:
    std::unique_ptr<bustest::Child> child_;
    bool running_ = false;
};

}  // namespace nuv::roadtest
