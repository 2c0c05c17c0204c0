/*
 * Loads the `globs2` files of the MIME folders into two indexes and answers file-name lookups from
 * them. shared() builds one instance over the user data folder, then the system ones. Each public
 * lookup takes mutex_ and calls loadIfChanged(), which compares the stat stamps of every `globs2`
 * file with the last ones and reloads everything through load() on any difference. load() files
 * each pattern into every_ and, unless a more important folder's "__NOGLOBS__" blocks its type,
 * into inForce_ and all_. matchesIn() gathers candidates from one index, sorts them by weight,
 * pattern length and load order, and keeps the best per type.
 */
#include "platform/linux/MimeGlobs.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <glib.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <utility>

namespace nuv {
namespace {

namespace fs = std::filesystem;

// Letter case folded as GIO folds a name before it compares it: the UTF-8
// lower case, or ASCII lower case for bytes that are not UTF-8.
std::string folded(std::string_view text) {
    // Valid UTF-8 is lowered letter by letter, multi-byte letters included. Invalid bytes fall to
    // the loop below, which lowers only A to Z and leaves every other byte as it is, so
    // "README.TXT" becomes "readme.txt" either way.
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        gchar* lower = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
        std::string out(lower);
        g_free(lower);
        return out;
    }
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Only these three characters send a pattern to the endings map or to fnmatch; any other pattern
// is compared whole.
bool hasWildcard(std::string_view pattern) { return pattern.find_first_of("*?[") != std::string_view::npos; }

// Always yields at least one part: "" gives one empty part, and "a::b" gives "a", "", "b". The
// parts view into `text`, so the string they come from must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

}  // namespace

// The folder order is the order of importance; stamps(), and therefore load(), walk the folders in
// it.
MimeGlobs::MimeGlobs(std::vector<fs::path> mimeFolders) : folders_(std::move(mimeFolders)) {}

MimeGlobs& MimeGlobs::shared() {
    // A function-local static, built once with initialisation the language makes thread-safe. The
    // folder list is fixed from then on, but the files in those folders are still re-checked on
    // every lookup.
    static MimeGlobs globs([] {
        std::vector<fs::path> folders{fs::path(g_get_user_data_dir()) / "mime"};
        for (const gchar* const* dir = g_get_system_data_dirs(); dir && *dir; ++dir)
            folders.push_back(fs::path(*dir) / "mime");
        return folders;
    }());
    return globs;
}

// There is one stamp per folder, in folder order, even when `globs2` is absent (present stays
// false). A file that appears or disappears therefore changes the vector and forces a reload.
std::vector<MimeGlobs::Stamp> MimeGlobs::stamps() const {
    std::vector<Stamp> out;
    for (const fs::path& folder : folders_) {
        Stamp stamp{folder / "globs2"};
        struct stat st {};
        // stat follows links, so the stamp describes the file a link points to. Nanosecond mtime,
        // size, device and inode together catch an edit within the same second and a file replaced
        // by another.
        if (::stat(stamp.file.c_str(), &st) == 0) {
            stamp.seconds = st.st_mtim.tv_sec;
            stamp.nanoseconds = st.st_mtim.tv_nsec;
            stamp.size = st.st_size;
            stamp.device = st.st_dev;
            stamp.inode = st.st_ino;
            stamp.present = true;
        }
        out.push_back(std::move(stamp));
    }
    return out;
}

// The stat calls run on every lookup, the parse only when a stamp differs or nothing has been
// loaded yet. The caller holds mutex_.
void MimeGlobs::loadIfChanged() {
    auto now = stamps();
    if (loaded_ && now == stamps_) return;
    stamps_ = std::move(now);
    load();
    loaded_ = true;
}

// Rebuilds everything from scratch. The indexes hold positions in entries_, which are valid only
// until the next load.
void MimeGlobs::load() {
    entries_.clear();
    inForce_ = Index{};
    every_ = Index{};
    all_.clear();
    std::set<std::string, std::less<>> blocked;                  // by a more important folder's __NOGLOBS__
    std::set<std::pair<std::string, std::string>> seen;          // type and pattern
    // Counts across all folders and is the last sort key, so ties keep the database's order.
    std::size_t order = 0;
    for (const Stamp& stamp : stamps_) {
        if (!stamp.present) continue;
        std::ifstream in(stamp.file);
        std::set<std::string, std::less<>> noGlobs;
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line.front() == '#') continue;
            const auto fields = split(line, ':');
            // Needs weight, type and pattern, as in "50:text/plain:*.txt". Lines with fewer
            // fields, or with an empty type or pattern, are skipped.
            if (fields.size() < 3 || fields[1].empty() || fields[2].empty()) continue;
            Glob glob{std::string(fields[1]), std::string(fields[2])};
            // The weight field of a "__NOGLOBS__" line is never parsed. The type is merged into
            // `blocked` only after the whole folder is read, so it hides later folders' patterns
            // but not this folder's own.
            if (glob.pattern == "__NOGLOBS__") {
                noGlobs.insert(glob.type);
                continue;
            }
            // The whole field must be a decimal integer: "80" gives 80, while "80x" or an empty
            // field drops the line.
            const auto [end, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), glob.weight);
            if (ec != std::errc() || end != fields[0].data() + fields[0].size()) continue;
            if (fields.size() > 3)
                for (std::string_view flag : split(fields[3], ','))
                    if (flag == "cs") glob.caseSensitive = true;
            // A pattern repeated for the same type adds nothing; one that a
            // folder above hides still counts for everyMatch().
            if (!seen.emplace(glob.type, glob.pattern).second) continue;
            // Depends only on folders read before this one.
            const bool hidden = blocked.count(glob.type) != 0;
            const std::size_t at = entries_.size();
            // The compared form is the pattern as written for "cs" patterns and the folded pattern
            // otherwise. Pattern and type are non-empty here, so `compared` has a first character
            // for `rest` to skip.
            entries_.push_back(Entry{glob, glob.caseSensitive ? glob.pattern : folded(glob.pattern), order++});
            const std::string& compared = entries_.back().folded;
            const std::string_view rest = std::string_view(compared).substr(1);
            // A hidden pattern goes into every_ only; a visible one goes into both indexes.
            for (Index* index : {&every_, hidden ? nullptr : &inForce_}) {
                if (!index) continue;
                // "Makefile" is compared whole. "*.tar.gz" is filed under the ending ".tar.gz" and
                // raises longestEnding to at least 7. "*.[ch]" or "README*" go to fnmatch.
                if (!hasWildcard(compared)) {
                    index->literals.push_back(at);
                } else if (compared.front() == '*' && !hasWildcard(rest)) {
                    (glob.caseSensitive ? index->exactEndings : index->foldedEndings).emplace(std::string(rest), at);
                    index->longestEnding = std::max(index->longestEnding, rest.size());
                } else {
                    index->others.push_back(at);
                }
            }
            if (!hidden) all_.push_back(glob);
        }
        blocked.insert(noGlobs.begin(), noGlobs.end());
    }
}

// Uses the visible patterns, and a matching literal hides the rest.
std::vector<MimeGlobs::Match> MimeGlobs::matches(std::string_view fileName) {
    return matchesIn(inForce_, fileName, true);
}

// Uses every pattern, and literals hide nothing.
std::vector<MimeGlobs::Match> MimeGlobs::everyMatch(std::string_view fileName) {
    return matchesIn(every_, fileName, false);
}

std::vector<MimeGlobs::Match> MimeGlobs::matchesIn(const Index& index, std::string_view fileName, bool literalsWin) {
    // A C string would end at a NUL, and the name with it.
    if (fileName.empty() || fileName.find('\0') != std::string_view::npos) return {};
    // Both forms of the name are built before the lock, so the folding work does not hold up other
    // threads.
    const std::string name(fileName);
    const std::string lower = folded(fileName);
    // Held for the whole match: a reload from another thread would move entries_ under the
    // pointers gathered below.
    std::lock_guard lock(mutex_);
    loadIfChanged();
    std::vector<const Entry*> found;
    const auto subject = [&](const Entry& e) -> const std::string& { return e.glob.caseSensitive ? name : lower; };
    for (std::size_t at : index.literals)
        if (subject(entries_[at]) == entries_[at].folded) found.push_back(&entries_[at]);
    // With literalsWin, one matching literal means no ending or fnmatch pattern is tried at all.
    if (found.empty() || !literalsWin) {
        // Every ending of the name up to the longest pattern's, in each form.
        const auto endings = [&](const std::unordered_multimap<std::string, std::size_t>& byEnding,
                                 const std::string& text) {
            // Each suffix up to the longest indexed ending is probed. For "a.tar.gz" with
            // longestEnding 7, the probes are "z", "gz", ".gz" … ".tar.gz", so both "*.gz" and
            // "*.tar.gz" are found. The cost depends on that length, not on the number of
            // patterns.
            for (std::size_t length = 1; length <= std::min(text.size(), index.longestEnding); ++length) {
                const auto [first, last] = byEnding.equal_range(text.substr(text.size() - length));
                for (auto it = first; it != last; ++it) found.push_back(&entries_[it->second]);
            }
        };
        endings(index.foldedEndings, lower);
        endings(index.exactEndings, name);
        // With flags 0, "*" also matches "/" and a leading ".".
        for (std::size_t at : index.others)
            if (fnmatch(entries_[at].folded.c_str(), subject(entries_[at]).c_str(), 0) == 0)
                found.push_back(&entries_[at]);
    }
    // The length compared is that of the pattern as written. At equal weight, "*.tar.gz" (8) sorts
    // before "*.gz" (4). Each entry is found at most once and carries its own order, so the
    // ordering is total.
    std::sort(found.begin(), found.end(), [](const Entry* a, const Entry* b) {
        if (a->glob.weight != b->glob.weight) return a->glob.weight > b->glob.weight;
        if (a->glob.pattern.size() != b->glob.pattern.size()) return a->glob.pattern.size() > b->glob.pattern.size();
        return a->order < b->order;
    });
    std::vector<Match> out;
    for (const Entry* e : found) {
        // The first entry of a type is its best, so every later entry of that type is dropped.
        if (std::any_of(out.begin(), out.end(), [&](const Match& m) { return m.type == e->glob.type; })) continue;
        out.push_back(Match{e->glob.type, e->glob.weight, e->glob.pattern.size()});
    }
    return out;
}

std::vector<MimeGlobs::Glob> MimeGlobs::globs() {
    std::lock_guard lock(mutex_);
    loadIfChanged();
    // A copy, which stays usable after the lock is released and after later reloads.
    return all_;
}

}  // namespace nuv
