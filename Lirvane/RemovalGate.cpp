#include "Lirvane/RemovalGate.h"

#include <sys/stat.h>

#include "Lirvane/SaveQuiet.h"

namespace nuv {
namespace {

// The part of the rule that needs no look at the processes.
bool stillAsChecked(const std::filesystem::path& item, const CheckedItem& checked) {
    struct stat info {};
    if (::lstat(item.c_str(), &info) != 0) return checked.isNothing() && (errno == ENOENT || errno == ENOTDIR);
    return !checked.isNothing() && S_ISREG(info.st_mode) && FileIdentity::of(info) == *checked.identity();
}

RemovalVerdict byWriter(OpenWriter writer) {
    switch (writer) {
        case OpenWriter::None: return RemovalVerdict::Allowed;
        case OpenWriter::Present: return RemovalVerdict::InUse;
        case OpenWriter::Unknown: break;
    }
    return RemovalVerdict::WriterUnknown;
}

}  // namespace

std::optional<CheckedItem> CheckedItem::fromDigest(const Encryption::FileDigest& digest) {
    if (!digest.read() || digest.changedWhileRead || !digest.identity) return std::nullopt;
    CheckedItem item;
    item.identity_ = digest.identity;
    item.sha1_ = digest.sha1;
    return item;
}

RemovalVerdict mayRemove(const std::filesystem::path& item, const CheckedItem& checked) {
    if (!stillAsChecked(item, checked)) return RemovalVerdict::Changed;
    if (checked.isNothing()) return RemovalVerdict::Allowed;
    return byWriter(probeOpenWriter(item));
}

std::vector<RemovalVerdict> mayRemoveEach(const std::vector<std::pair<std::filesystem::path, CheckedItem>>& items) {
    std::vector<RemovalVerdict> verdicts(items.size(), RemovalVerdict::Changed);
    std::vector<std::filesystem::path> asked;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& [item, checked] = items[i];
        if (!stillAsChecked(item, checked)) continue;
        if (checked.isNothing()) {
            verdicts[i] = RemovalVerdict::Allowed;
            continue;
        }
        asked.push_back(item);
        at.push_back(i);
    }
    const std::vector<OpenWriter> writers = probeOpenWriters(asked);
    for (std::size_t k = 0; k < at.size(); ++k) verdicts[at[k]] = byWriter(writers[k]);
    return verdicts;
}

ItemVerdict asItemVerdict(RemovalVerdict verdict) {
    switch (verdict) {
        case RemovalVerdict::Allowed: return ItemVerdict::Removable;
        case RemovalVerdict::Changed: return ItemVerdict::Changed;
        case RemovalVerdict::InUse:
        case RemovalVerdict::WriterUnknown: break;
    }
    return ItemVerdict::Held;
}

MayRemoveItem removalGateFor(const CheckedItem& checked, RemovalVerdict* last) {
    return [checked, last](const std::filesystem::path& item) {
        const RemovalVerdict verdict = mayRemove(item, checked);
        if (last) *last = verdict;
        return asItemVerdict(verdict);
    };
}

}  // namespace nuv
