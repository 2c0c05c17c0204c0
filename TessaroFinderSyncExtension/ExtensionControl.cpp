/*
 * Installs and removes the per-user entries that hook the extension into the desktop. These are a
 * D-Bus activation file that starts the extension executable, and two GNOME Files scripts plus a
 * KDE service menu that run the collab client with "share" or "update" on the selected files.
 * extensionEntries derives all four paths from one data directory; enableExtension writes them
 * through writeWhole, and disableExtension deletes them. The quoting helpers turn a path into an
 * argument that each consumer reads back unchanged: a shell word, a bus Exec value, or a
 * desktop-entry Exec value.
 */
#include "TessaroFinderSyncExtension/ExtensionControl.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "common/NuvIdentifiers.h"
#include "platform/Error.h"

namespace nuv::finderext {

namespace fs = std::filesystem;

namespace {

// These names serve both as the script file names and as the service menu's action labels, so both
// file managers show the same entries.
constexpr const char* kShareEntryName = "Nuv Edit - Share";
constexpr const char* kUpdateEntryName = "Nuv Edit - Get Latest Version";
// Key, numbers and pages documents, by the names the shared MIME database
// has given them over time.
constexpr const char* kDocumentMimeTypes =
    "application/vnd.apple.keynote;application/x-iwork-keynote-sffkey;"
    "application/vnd.apple.numbers;application/x-iwork-numbers-sffnumbers;"
    "application/vnd.apple.pages;application/x-iwork-pages-sffpages;";

// The text is written beside the target as "<path>.new", given its mode, then renamed over the
// target, so the target is replaced whole. If the mode change or the rename fails, the temporary
// file is removed.
bool writeWhole(const fs::path& path, const std::string& text, fs::perms mode, Error* error) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Error::report(error, errnoError("cannot make " + path.parent_path().string(), ec.value()));
    const fs::path temporary = path.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        // The stream is closed before the check so that a failed final flush is also caught.
        if (!out) return Error::report(error, Error("NuvEditFinderExtension", 1, "cannot write " + temporary.string()));
    }
    fs::permissions(temporary, mode, ec);
    if (!ec) fs::rename(temporary, path, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return Error::report(error, Error("NuvEditFinderExtension", 1, "cannot write " + path.string()));
    }
    return true;
}

// The script runs the client once per argument and exits with the status of the last failing run,
// or 0 if all succeed; with three files where the second exits 2, it exits 2. The "--" keeps file
// names that start with "-" from being read as options.
std::string script(const fs::path& client, const char* command) {
    // GNOME Files hands a local selection over as the arguments.
    return "#!/bin/sh\n"
           "# Written by NuvEditFinderExtension --enable; removed by --disable.\n"
           "status=0\n"
           "for file in \"$@\"; do\n"
           "  " + shellArgument(client.string()) + " " + command + " --notify -- \"$file\" || status=$?\n"
           "done\n"
           "exit $status\n";
}

}  // namespace

std::string busExecArgument(const std::string& argument) {
    // The bus reads an activation file as a desktop entry, whose values know
    // only the escapes \s, \n, \t, \r and \\ (any other rejects the whole
    // file), and then splits Exec into words as a shell would, expanding
    // nothing. So: one single-quoted shell word, written with a value's
    // escapes.
    std::string value;
    // Value escapes are applied after shell quoting, so /opt/it's becomes '/opt/it'\''s' and its
    // backslash is then doubled to '/opt/it'\\''s' in the file.
    for (char c : shellArgument(argument)) {
        if (c == '\\')
            value += "\\\\";
        else if (c == '\n')
            value += "\\n";
        else if (c == '\t')
            value += "\\t";
        else if (c == '\r')
            value += "\\r";
        else
            value += c;
    }
    return value;
}

std::string desktopExecArgument(const std::string& argument) {
    // Quoting of the Exec key, then the escapes of a desktop entry's string
    // values (a backslash doubled once more), and "%" doubled as a literal.
    std::string quoted = "\"";
    // For a"b%, the result is "a\\"b%%". The value escape leaves \", which the Exec quoting reads
    // as a literal quote, while a backslash is written as four and comes out as one.
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$') {
            quoted += "\\\\";
            quoted += c;
        } else if (c == '\\') {
            quoted += "\\\\\\\\";
        } else if (c == '%') {
            quoted += "%%";
        } else if (c == '\n') {
            quoted += "\\n";
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::string shellArgument(const std::string& argument) {
    std::string quoted = "'";
    // The whole argument is single-quoted. Each inner quote ends the quoting, adds an escaped
    // quote and reopens it, so it's becomes 'it'\''s'.
    for (char c : argument) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

fs::path userDataHome() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // XDG_DATA_HOME is used only when it is set, non-empty and absolute; otherwise the result is
    // $HOME/.local/share, or /.local/share when HOME is unset.
    if (data && *data && fs::path(data).is_absolute()) return data;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/") / ".local" / "share";
}

ExtensionEntries extensionEntries(const fs::path& dataHome) {
    ExtensionEntries entries;
    // All four paths hang off the same data directory, so enabling and disabling with one dataHome
    // always touch the same files.
    entries.activationFile = dataHome / "dbus-1" / "services" /
                             (std::string(kNuvEditFinderExtensionBundleIdentifier) + ".service");
    entries.shareScript = dataHome / "nautilus" / "scripts" / kShareEntryName;
    entries.updateScript = dataHome / "nautilus" / "scripts" / kUpdateEntryName;
    entries.serviceMenu = dataHome / "kio" / "servicemenus" /
                          (std::string(kNuvEditFinderExtensionBundleIdentifier) + ".desktop");
    return entries;
}

bool enableExtension(const fs::path& dataHome, const fs::path& extensionExecutable, const fs::path& collabClient,
                     Error* error) {
    const ExtensionEntries entries = extensionEntries(dataHome);
    // The bus knows the service by the bundle identifier and starts the executable when something
    // asks for that name.
    const std::string activation = std::string("[D-BUS Service]\n") + "Name=" +
                                   kNuvEditFinderExtensionBundleIdentifier + "\n" +
                                   "Exec=" + busExecArgument(extensionExecutable.string()) + "\n";
    const std::string client = desktopExecArgument(collabClient.string());
    const std::string menu = std::string("[Desktop Entry]\n") +
                             "Type=Service\n"
                             "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
                             "MimeType=" + kDocumentMimeTypes + "\n"
                             "Actions=share;update;\n"
                             "\n[Desktop Action share]\n"
                             "Name=" + kShareEntryName + "\n"
                             "Exec=" + client + " share --notify -- %f\n"
                             "\n[Desktop Action update]\n"
                             "Name=" + kUpdateEntryName + "\n"
                             "Exec=" + client + " update --notify -- %f\n";
    // The scripts need the execute bit for GNOME Files to run them; the service menu is written
    // with the same mode.
    const auto executable = fs::perms(0755);
    // Writing stops at the first failure, and files already written are left in place.
    return writeWhole(entries.activationFile, activation, fs::perms(0644), error) &&
           writeWhole(entries.shareScript, script(collabClient, "share"), executable, error) &&
           writeWhole(entries.updateScript, script(collabClient, "update"), executable, error) &&
           writeWhole(entries.serviceMenu, menu, executable, error);
}

bool disableExtension(const fs::path& dataHome, Error* error) {
    const ExtensionEntries entries = extensionEntries(dataHome);
    bool removedAll = true;
    // Every path is tried even after a failure. std::filesystem::remove reports no error for a
    // file that is already absent, so disabling twice succeeds.
    for (const fs::path& path :
         {entries.activationFile, entries.shareScript, entries.updateScript, entries.serviceMenu}) {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) {
            removedAll = false;
            Error::report(error, errnoError("cannot remove " + path.string(), ec.value()));
        }
    }
    return removedAll;
}

}  // namespace nuv::finderext
