// The content types of a file name, as the opener and the deny-list check
// ask for them on every open and every default-application answer: our
// reader of the MIME database's patterns (every type of the name, best first,
// ties ordered) beside GIO's guess by name (one type), the two taking turns
// over the names "x.<extension>" of every extension the database knows, in 30
// rounds (2 with --nuv_smoke). The deny-list check of a file asks for every
// type of its whole name as well, no pattern hiding another: that look-up
// takes turns with GIO's guess in the same way, over the names
// "Quarterly report v2.<extension>". A last figure is the first load of the
// database. The figures are per name, in microseconds.

#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <cstdio>
#include <set>

#include "platform/linux/GioDefaultApplications.h"
#include "platform/linux/MimeGlobs.h"
#include "platform/testing/BenchmarkRounds.h"

namespace {

using nuv::bench::Clock;

// The extensions of every "*.<extension>" pattern of the database.
std::vector<std::string> extensions() {
    std::set<std::string> out;
    for (const auto& glob : nuv::MimeGlobs::shared().globs()) {
        const std::string_view pattern = glob.pattern;
        if (pattern.starts_with("*.") && pattern.find_first_of("*?[.", 2) == std::string_view::npos)
            out.insert(std::string(pattern.substr(2)));
    }
    return {out.begin(), out.end()};
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = nuv::bench::takeSmokeFlag(argc, argv);
    benchmark::Initialize(&argc, argv);
    const std::vector<std::string> names = extensions();
    if (names.empty()) {
        std::fprintf(stderr, "the MIME database has no extension patterns\n");
        return 1;
    }
    nuv::GioDefaultApplications gio;
    std::size_t sink = 0;
    const nuv::bench::Pair pair = nuv::bench::alternate(
        smoke ? 2 : 30,
        [&]() -> std::optional<double> {
            const auto start = Clock::now();
            for (const std::string& extension : names) sink += gio.contentTypesForExtension(extension).size();
            return nuv::bench::millisecondsSince(start) * 1000.0 / static_cast<double>(names.size());
        },
        [&]() -> std::optional<double> {
            const auto start = Clock::now();
            for (const std::string& extension : names) {
                gchar* type = g_content_type_guess(("x." + extension).c_str(), nullptr, 0, nullptr);
                sink += type != nullptr;
                g_free(type);
            }
            return nuv::bench::millisecondsSince(start) * 1000.0 / static_cast<double>(names.size());
        });
    std::vector<std::string> wholeNames;
    for (const std::string& extension : names) wholeNames.push_back("Quarterly report v2." + extension);
    const nuv::bench::Pair whole = nuv::bench::alternate(
        smoke ? 2 : 30,
        [&]() -> std::optional<double> {
            const auto start = Clock::now();
            for (const std::string& name : wholeNames) sink += gio.everyContentTypeForFileName(name).size();
            return nuv::bench::millisecondsSince(start) * 1000.0 / static_cast<double>(wholeNames.size());
        },
        [&]() -> std::optional<double> {
            const auto start = Clock::now();
            for (const std::string& name : wholeNames) {
                gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, nullptr);
                sink += type != nullptr;
                g_free(type);
            }
            return nuv::bench::millisecondsSince(start) * 1000.0 / static_cast<double>(wholeNames.size());
        });
    std::vector<double> loads;
    for (int round = 0; round < (smoke ? 2 : 30); ++round) {
        nuv::MimeGlobs fresh({std::filesystem::path(g_get_user_data_dir()) / "mime", "/usr/share/mime"});
        const auto start = Clock::now();
        sink += fresh.matches("x.txt").size();
        loads.push_back(nuv::bench::millisecondsSince(start) * 1000.0);
    }
    nuv::bench::printHeader();
    nuv::bench::printPair("types of a name (" + std::to_string(names.size()) + " names),", "ours, every type",
                          "GIO, one guess", pair, "us");
    nuv::bench::printPair("types of a whole name, for refusal (" + std::to_string(wholeNames.size()) + " names),",
                          "ours, every type", "GIO, one guess", whole, "us");
    nuv::bench::print("first load of the database", loads, "us");
    benchmark::DoNotOptimize(sink);
    benchmark::Shutdown();
    return pair.failed || whole.failed ? 1 : 0;
}
