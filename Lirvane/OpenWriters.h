#pragma once

#include <sys/types.h>

#include <set>
#include <utility>

#include "Lirvane/SaveQuiet.h"

namespace nuv {

// Whether a process of this user holds the item `device`/`inode` open for
// writing, by its descriptors in /proc/<pid>/fd and their access modes in
// /proc/<pid>/fdinfo: Present when one does, None when every process of the
// user whose descriptors the user may read was looked at and none does,
// Unknown when /proc, or the descriptors of a process of the user that lets
// the user read them, could not be read. Other users' processes are never
// seen, and neither are the user's processes that are not dumpable (the
// kernel shows their descriptors to root alone; ssh-agent is one): each is
// named in the log once per run. A descriptor's fdinfo is read first: only
// one open for writing whose inode number there (where the kernel shows it)
// is one of the items' is followed to the item it opens, so an unrelated
// item on a network mount that hangs cannot hold up the look.
OpenWriter findOpenWriter(dev_t device, ino_t inode);

// The same for many items in one look at the processes: those of `items`
// that a process of this user holds open for writing, and whether every
// process of the user (but those not dumpable) was looked at.
using ItemId = std::pair<dev_t, ino_t>;
struct OpenForWriting {
    std::set<ItemId> written;
    bool complete = true;
};
OpenForWriting findOpenWriters(const std::set<ItemId>& items);

}  // namespace nuv
