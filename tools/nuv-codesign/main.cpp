// nuv-codesign: signs a bundle, or checks its signature.
//
//   nuv-codesign sign --key KEY.pem --cert LEAF.pem [--chain INTERMEDIATES.pem]
//                     [--identifier ID] BUNDLE
//   nuv-codesign verify --anchor ANCHOR.pem [--requirement TEXT] BUNDLE
//
// Exit status 0 when signed or valid; otherwise one line on standard error
// saying why, and 1 (2 for a command line that is not understood).

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/CodeSigning.h"
#include "platform/linux/OpenSslCodeSigning.h"

namespace {

// Prints the reason and then the usage text, and returns 2, the exit status for a command line
// that is not understood.
int usage(const std::string& why) {
    std::fprintf(stderr, "nuv-codesign: %s\n", why.c_str());
    std::fprintf(stderr,
                 "usage: nuv-codesign sign --key KEY.pem --cert LEAF.pem [--chain INTERMEDIATES.pem] "
                 "[--identifier ID] BUNDLE\n"
                 "       nuv-codesign verify --anchor ANCHOR.pem [--requirement TEXT] BUNDLE\n");
    return 2;
}

int failed(const nuv::Error& error) {
    // Takes the error's own message, or its description when the message is empty. Line breaks
    // become spaces so the failure stays on the single stderr line the header promises, followed
    // by the numeric code.
    std::string line = error.message.empty() ? error.description() : error.message;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    std::fprintf(stderr, "nuv-codesign: %s (%lld)\n", line.c_str(), static_cast<long long>(error.code));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage("no command");
    const std::string command = argv[1];
    // Lists the options each command accepts. An option that belongs to the other command is
    // rejected as unknown.
    const std::map<std::string, std::vector<std::string>> allowed = {
        {"sign", {"--key", "--cert", "--chain", "--identifier"}},
        {"verify", {"--anchor", "--requirement"}},
    };
    const auto options = allowed.find(command);
    if (options == allowed.end()) return usage("unknown command \"" + command + "\"");

    std::map<std::string, std::string> values;
    std::string bundle;
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        // An argument starting with "--" is an option, and the next argument is always taken as
        // its value, even if it starts with "--" itself. For example, "sign --key --cert x.pem B"
        // gives --key the value "--cert", then reads x.pem as the bundle and stops on B with "more
        // than one bundle".
        if (argument.rfind("--", 0) == 0) {
            bool known = false;
            for (const auto& option : options->second) known = known || option == argument;
            if (!known) return usage("unknown option " + argument);
            if (i + 1 >= argc) return usage(argument + " needs a value");
            if (values.count(argument)) return usage(argument + " given twice");
            values[argument] = argv[++i];
        } else if (bundle.empty()) {
            bundle = argument;
        } else {
            return usage("more than one bundle");
        }
    }
    if (bundle.empty()) return usage("no bundle");

    nuv::Error error;
    if (command == "sign") {
        // With no --chain, the signing identity gets an empty chain. With no --identifier,
        // operator[] yields an empty string, which is what signBundle receives.
        if (!values.count("--key") || !values.count("--cert")) return usage("sign needs --key and --cert");
        nuv::OpenSslCodeSigning::SigningIdentity identity{values["--key"], values["--cert"],
                                                         values.count("--chain") ? values["--chain"] : ""};
        if (!nuv::OpenSslCodeSigning::signBundle(bundle, identity, values["--identifier"], &error))
            return failed(error);
        return 0;
    }

    if (!values.count("--anchor")) return usage("verify needs --anchor");
    nuv::OpenSslCodeSigning verifier(values["--anchor"]);
    const auto code = verifier.createStaticCode(bundle, 0, &error);
    if (!code) return failed(error);
    // A requirement is parsed only when --requirement is given. Without one, checkValidity is
    // passed nullptr instead of a requirement.
    std::optional<nuv::CodeRequirement> requirement;
    if (values.count("--requirement")) {
        requirement = verifier.createRequirement(values["--requirement"], 0, &error);
        if (!requirement) return failed(error);
    }
    if (!verifier.checkValidity(*code, 0, requirement ? &*requirement : nullptr, &error)) return failed(error);
    return 0;
}
