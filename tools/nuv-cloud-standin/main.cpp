// nuv-cloud-standin: the local stand-in of the cloud service as a program.
//
//   nuv-cloud-standin --data <folder> [--port <n>] [--deployment <Deployment.plist>]
//                     [--redirect-uri <uri>] [--add-file <path>[=<name>]]... [--code]...
//                     [--fail <failure>]... [--slow-downloads <seconds>] [--hold-uploads <seconds>]
//
// It listens on 127.0.0.1 only, prints "origin <url>", one "file <id> <name>"
// per added file and one "code <code>" per --code, then "ready", and serves
// until SIGINT or SIGTERM. A failure is "<status>[:<code>][@<endpoint>][*<count>]"
// (401:invalid_token answers 401 with the invalid-token challenge), or
// "stall[@<endpoint>][*<count>]". --slow-downloads answers every download
// over about that many seconds; --hold-uploads holds every upload until
// POST /_standin/release-uploads, or at most that many seconds. Control calls
// under /_standin/ do the same while it runs. Exits 2 on a wrong command
// line, 1 when it cannot serve.

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/Deployment.h"
#include "platform/PropertyList.h"
#include "tools/nuv-cloud-standin/CloudStandin.h"

namespace {

int usage(const std::string& problem) {
    std::cerr << "nuv-cloud-standin: " << problem << "\n"
              << "usage: nuv-cloud-standin --data <folder> [--port <n>] [--deployment <plist>]\n"
                 "       [--redirect-uri <uri>] [--add-file <path>[=<name>]]... [--code]...\n"
                 "       [--fail <status>[:<code>][@<endpoint>][*<count>] | stall[@<endpoint>]]...\n"
                 "       [--slow-downloads <seconds>] [--hold-uploads <seconds>]\n";
    return 2;
}

bool parseFailure(std::string text, nuv::standin::Failure& failure) {
    if (const std::size_t star = text.find('*'); star != std::string::npos) {
        failure.count = std::stoi(text.substr(star + 1));
        text.resize(star);
    }
    if (const std::size_t at = text.find('@'); at != std::string::npos) {
        failure.endpoint = text.substr(at + 1);
        text.resize(at);
    }
    if (text == "stall") {
        failure.stall = true;
        return true;
    }
    if (const std::size_t colon = text.find(':'); colon != std::string::npos) {
        failure.code = text.substr(colon + 1);
        text.resize(colon);
    }
    failure.status = std::stol(text);
    if (failure.status == 401 && failure.code == "invalid_token") {
        failure.code.clear();
        failure.wwwAuthenticate = nuv::standin::invalidTokenChallenge();
    }
    return failure.status >= 100 && failure.status <= 599 && failure.count > 0;
}

void applyDeployment(const std::string& path, nuv::standin::Options& options) {
    std::optional<nuv::plist::Value> root = nuv::plist::readFile(path);
    if (!root || !root->dictionary()) throw std::runtime_error("cannot read " + path);
    const nuv::Deployment deployment(*root->dictionary());
    auto take = [&deployment](const char* key, std::string& into) {
        if (std::string value = deployment.string(key); !value.empty()) into = value;
    };
    take("DefaultOAuthClientId", options.clientId);
    take("DefaultOAuthClientSecret", options.clientSecret);
    take("CollaborationGrantType", options.exchangeGrantType);
    take("CollaborationEnvironmentPrefix", options.environmentPrefix);
    take("OptInStatusPathSegment", options.optInSegment);
}

}  // namespace

int main(int argc, char** argv) {
    nuv::standin::Options options;
    std::vector<std::string> files;
    std::vector<nuv::standin::Failure> failures;
    int codes = 0;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string argument = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(argument + " needs a value");
                return argv[++i];
            };
            if (argument == "--data") options.dataFolder = value();
            else if (argument == "--port") {
                const unsigned long port = std::stoul(value());
                if (port > 65535) return usage("bad port");
                options.port = static_cast<std::uint16_t>(port);
            }
            else if (argument == "--deployment") applyDeployment(value(), options);
            else if (argument == "--redirect-uri") options.redirectUri = value();
            else if (argument == "--add-file") files.push_back(value());
            else if (argument == "--code") ++codes;
            else if (argument == "--fail") {
                nuv::standin::Failure failure;
                if (!parseFailure(value(), failure)) return usage("bad failure " + argument);
                failures.push_back(failure);
            } else if (argument == "--slow-downloads" || argument == "--hold-uploads") {
                const std::optional<std::chrono::milliseconds> seconds = nuv::standin::parseSeconds(value());
                if (!seconds) return usage(argument + " needs a number of seconds");
                if (argument == "--slow-downloads") options.downloadDuration = *seconds;
                else options.holdUploadsFor = *seconds;
            } else return usage("unknown argument " + argument);
        }
    } catch (const std::exception& exception) {
        return usage(exception.what());
    }
    if (options.dataFolder.empty()) return usage("--data is required");

    // SIGINT and SIGTERM are taken by sigwait below, in every thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        nuv::standin::CloudStandin cloud(options);
        std::cout << "origin " << cloud.origin() << "\n";
        for (const std::string& text : files) {
            const std::size_t equals = text.find('=');
            const std::filesystem::path path = text.substr(0, equals);
            const std::string name = equals == std::string::npos ? path.filename().string() : text.substr(equals + 1);
            std::ifstream in(path, std::ios::binary);
            if (!in) throw std::runtime_error("cannot read " + path.string());
            const std::string content(std::istreambuf_iterator<char>(in), {});
            std::cout << "file " << cloud.addFile(name, content) << " " << name << "\n";
        }
        for (int i = 0; i < codes; ++i) std::cout << "code " << cloud.issueAuthorizationCode() << "\n";
        for (const auto& failure : failures) cloud.failNext(failure);
        std::cout << "ready" << std::endl;
        int received = 0;
        sigwait(&signals, &received);
        cloud.stop();
    } catch (const std::exception& exception) {
        std::cerr << "nuv-cloud-standin: " << exception.what() << "\n";
        return 1;
    }
    return 0;
}
