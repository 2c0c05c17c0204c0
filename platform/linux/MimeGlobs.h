#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nuv {

// The file-name patterns of the shared MIME database: every content type
// whose pattern matches a file name, best first. Read from the `globs2` files
// of the database folders ("weight:type:pattern[:flags]" lines), as GIO reads
// them: a folder earlier in the list overrides a later one, and its
// "__NOGLOBS__" line drops the later folders' patterns of that type.
//
// Matching: a pattern matches the name without regard to letter case unless
// it carries the "cs" flag; a literal pattern (no "*", "?" or "[") that
// matches wins over every other pattern, as in GIO; otherwise every matching
// pattern counts, multi-dot ones ("*.tar.gz") beside the shorter ones they
// end in. everyMatch() is the judgement of what a name could be: there no
// pattern hides another. Loaded on first use and again when a `globs2` file
// changes; callable from any thread.
class MimeGlobs {
public:
    struct Match {
        std::string type;
        int weight = 0;
        std::size_t patternLength = 0;  // of the matching pattern, in bytes
    };

    struct Glob {
        std::string type;
        std::string pattern;  // as the database writes it
        int weight = 50;
        bool caseSensitive = false;
    };

    // `mimeFolders`: the database folders ("<data dir>/mime"), most important
    // first.
    explicit MimeGlobs(std::vector<std::filesystem::path> mimeFolders);

    // The folders GIO reads: the user's data folder, then the system's.
    static MimeGlobs& shared();

    // Every content type with a pattern that matches `fileName`, each once:
    // by weight, highest first, then by the length of its pattern, longest
    // first, then in the database's order. Empty when none matches.
    std::vector<Match> matches(std::string_view fileName);

    // Every content type with a pattern in any folder that matches the whole
    // of `fileName` (literal, multi-dot and extension patterns alike), each
    // once and in the order of matches(): a matching literal does not hide
    // the other patterns, and a "__NOGLOBS__" line does not hide the later
    // folders' patterns of its type. For deciding whether a name may be
    // handled at all; its application is chosen by matches().
    std::vector<Match> everyMatch(std::string_view fileName);

    // Every pattern in force, in the database's order.
    std::vector<Glob> globs();

private:
    struct Entry {
        Glob glob;
        std::string folded;  // the pattern as it is compared
        std::size_t order = 0;
    };
    struct Stamp {
        std::filesystem::path file;
        std::int64_t seconds = 0, nanoseconds = 0, size = 0;
        std::uint64_t device = 0, inode = 0;
        bool present = false;
        bool operator==(const Stamp&) const = default;
    };

    // Patterns by the way they are compared, as positions in entries_.
    struct Index {
        std::vector<std::size_t> literals;  // compared whole
        // "*" and a literal ending: by the ending, case-folded or as written.
        std::unordered_multimap<std::string, std::size_t> foldedEndings, exactEndings;
        std::size_t longestEnding = 0;
        std::vector<std::size_t> others;  // fnmatch
    };

    std::vector<Stamp> stamps() const;
    void loadIfChanged();  // under mutex_
    void load();           // under mutex_
    // The matches of the index, sorted, each type once; a matching literal
    // hides the other patterns when `literalsWin`.
    std::vector<Match> matchesIn(const Index& index, std::string_view fileName, bool literalsWin);

    std::vector<std::filesystem::path> folders_;
    std::mutex mutex_;
    bool loaded_ = false;
    std::vector<Stamp> stamps_;
    std::vector<Entry> entries_;
    Index inForce_;  // the patterns no "__NOGLOBS__" hides
    Index every_;    // every pattern of every folder
    std::vector<Glob> all_;
};

}  // namespace nuv
