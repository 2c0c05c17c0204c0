// The local communication server's side of the intake's two-process tests.
//
//   NuvIntakeRequester --script <file> --out <file> [--claim <name>] [--expect <n>] [--settle-ms <ms>]
//
// With --claim it first owns that well-known name on the session bus. It then
// posts the script's requests in order, each as "NuvEditLocalServerMessage" to
// the owner of "com.Nuv.Nuv-Edit", and observes every step's callbackName.
// The script is a JSON array of steps:
//   "callbackName"  the reply name (text), or "callbackNumber" for a number
//                   in its place; neither: no reply name
//   "message"       the request as text, sent as data (the default) or, with
//                   "messageKind": "text", as text; "messageHex" for bytes;
//                   "messageKind": "none" sends no message
//   "object"        the object text (default "com.nuv.nuvlocalserver")
//   "afterReplies"  waits until that many replies arrived before posting
// Once every step is posted and --expect replies (default 0) have come, it
// waits until no reply has come for --settle-ms (default 600), writes one JSON line per reply to --out ({"name",
// "message", "kind", "fromNuvEdit"}) in arrival order, and exits 0. It gives
// up after 30 seconds (status 1).

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/DistributedNotificationCenter.h"
#include "platform/Error.h"
#include "platform/Platform.h"
#include "platform/RunLoop.h"
#include "platform/linux/LinuxPlatform.h"

namespace {

using Clock = std::chrono::steady_clock;

nuv::plist::Data fromHex(const std::string& hex) {
    nuv::plist::Data bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

struct Requester {
    nlohmann::json script;
    std::size_t next = 0;
    std::vector<nlohmann::json> replies;
    Clock::time_point lastActivity = Clock::now();
    std::chrono::milliseconds settle{600};
    std::size_t expected = 0;

    nuv::DistributedNotificationCenter& center() { return nuv::Platform::get<nuv::DistributedNotificationCenter>(); }

    void post(const nlohmann::json& step) {
        nuv::plist::Dictionary userInfo;
        if (step.contains("callbackName")) userInfo["callbackName"] = step["callbackName"].get<std::string>();
        if (step.contains("callbackNumber")) userInfo["callbackName"] = step["callbackNumber"].get<long long>();
        const std::string kind = step.value("messageKind", "data");
        if (step.contains("messageHex")) {
            userInfo["message"] = fromHex(step["messageHex"].get<std::string>());
        } else if (kind == "text") {
            userInfo["message"] = step.value("message", "");
        } else if (kind == "data") {
            const std::string text = step.value("message", "");
            userInfo["message"] = nuv::plist::Data(text.begin(), text.end());
        }
        nuv::Error error;
        if (!center().postNotificationTo("com.Nuv.Nuv-Edit", "NuvEditLocalServerMessage",
                                         step.value("object", "com.nuv.nuvlocalserver"), userInfo, &error))
            std::fprintf(stderr, "cannot post: %s\n", error.description().c_str());
        lastActivity = Clock::now();
    }

    // Posts what may be posted; true once everything is posted and settled.
    bool advance() {
        while (next < script.size() && replies.size() >= script[next].value("afterReplies", std::size_t{0}))
            post(script[next++]);
        return next == script.size() && replies.size() >= expected && Clock::now() - lastActivity >= settle;
    }
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    nuv::installLinuxPlatform();

    std::string scriptPath, outPath, claim;
    Requester requester;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--script") scriptPath = value;
        else if (arg == "--out") outPath = value;
        else if (arg == "--claim") claim = value;
        else if (arg == "--settle-ms") requester.settle = std::chrono::milliseconds(std::stoll(value));
        else if (arg == "--expect") requester.expected = std::stoul(value);
    }
    std::ifstream scriptFile(scriptPath);
    requester.script = nlohmann::json::parse(scriptFile);

    auto& center = requester.center();
    if (!claim.empty()) {
        nuv::Error error;
        if (!center.claimName(claim, &error)) {
            std::fprintf(stderr, "cannot claim %s: %s\n", claim.c_str(), error.description().c_str());
            return 1;
        }
    }
    for (const auto& step : requester.script) {
        if (!step.contains("callbackName")) continue;
        center.addObserver(step["callbackName"].get<std::string>(), std::nullopt,
                           [&requester](const nuv::DistributedNotification& reply) {
                               std::string text, kind = "none";
                               if (const auto* message = nuv::plist::find(reply.userInfo, "message")) {
                                   if (const auto* s = message->string()) {
                                       text = *s;
                                       kind = "text";
                                   } else if (const auto* d = message->data()) {
                                       text.assign(d->begin(), d->end());
                                       kind = "data";
                                   }
                               }
                               requester.replies.push_back({{"name", reply.name},
                                                            {"message", text},
                                                            {"kind", kind},
                                                            {"fromNuvEdit", reply.senderOwns("com.Nuv.Nuv-Edit")}});
                               requester.lastActivity = Clock::now();
                           });
    }

    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    int status = 1;
    auto& runLoop = nuv::Platform::runLoop();
    runLoop.addRepeatingTimer(std::chrono::milliseconds(10), std::chrono::milliseconds(10), [&] {
        if (requester.advance()) {
            std::ofstream out(outPath);
            for (const auto& reply : requester.replies)
                out << reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
            status = 0;
            QCoreApplication::quit();
        } else if (Clock::now() > giveUp) {
            std::fputs("gave up waiting\n", stderr);
            QCoreApplication::quit();
        }
    });
    app.exec();
    return status;
}
