#pragma once

#include <sys/types.h>

#include <set>
#include <utility>

#include "Lirvane/SaveQuiet.h"

namespace nuv {

// Whether a process of this user holds the item `device`/`inode` open for
// writing, by its descriptors in /proc/<pid>/fd and their access modes in
// /proc/<pid>/fdinfo: Present when one does, None when every process of the
// user was looked at and none does, Unknown when /proc could not be read.
// Other users' processes are never seen.
OpenWriter findOpenWriter(dev_t device, ino_t inode);

// The same for many items in one look at the processes: those of `items`
// that a process of this user holds open for writing, and whether every
// process of the user was looked at.
using ItemId = std::pair<dev_t, ino_t>;
struct OpenForWriting {
    std::set<ItemId> written;
    bool complete = true;
};
OpenForWriting findOpenWriters(const std::set<ItemId>& items);

}  // namespace nuv
