#pragma once

namespace nuv {

// What the shell's table knows of a save watcher (the `DirectoryWatcher` of a
// file id): it can stop its file-system event stream. The table calls
// stopEventStream() once when an entry is removed, replaced or cleared; an
// implementation makes it safe to call more than once and calls it again when
// it is destroyed, so a watcher that an event thread still holds is stopped
// already and receives nothing more.
class SaveWatcher {
public:
    virtual ~SaveWatcher() = default;
    virtual void stopEventStream() = 0;
};

}  // namespace nuv
