#pragma once

#include <filesystem>
#include <string>

namespace nuv {
struct Error;
}

namespace nuv::finderext {

// What turning the extension on puts in the user's data folder: the bus
// activation file naming the extension's executable, and the file managers'
// entries that run `nuv-collab` on a selection (two GNOME Files scripts and
// one Dolphin service menu).
struct ExtensionEntries {
    std::filesystem::path activationFile;
    std::filesystem::path shareScript;
    std::filesystem::path updateScript;
    std::filesystem::path serviceMenu;
};

// `$XDG_DATA_HOME`, or `$HOME/.local/share` when that is unset or relative.
std::filesystem::path userDataHome();
ExtensionEntries extensionEntries(const std::filesystem::path& dataHome);

// Writes every entry (each replaced whole). False, with the reason, when one
// could not be written; the others stay.
bool enableExtension(const std::filesystem::path& dataHome, const std::filesystem::path& extensionExecutable,
                     const std::filesystem::path& collabClient, Error* error = nullptr);
// Removes every entry; entries already gone count as removed.
bool disableExtension(const std::filesystem::path& dataHome, Error* error = nullptr);

// Quoting for the three kinds of command line written here.
std::string busExecArgument(const std::string& argument);      // a bus activation file's Exec
std::string desktopExecArgument(const std::string& argument);  // a desktop entry's Exec (file escapes included)
std::string shellArgument(const std::string& argument);        // a POSIX shell word

}  // namespace nuv::finderext
