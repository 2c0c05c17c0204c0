#pragma once

// A temporary XDG tree of default applications for the tests that reach GIO:
// desktop entries in $XDG_DATA_HOME/applications and the user's defaults in
// $XDG_CONFIG_HOME/mimeapps.list. Write it before the first GIO call of the
// process: GIO reads the folders once and then follows their changes.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace nuv::testing {

struct DefaultAppsTree {
    std::filesystem::path applications;  // the folder of the desktop entries
    std::filesystem::path openedLog;     // where the opener entry writes its arguments

    std::filesystem::path entry(const std::string& id) const { return applications / id; }

    static DefaultAppsTree write() {
        namespace fs = std::filesystem;
        const char* data = std::getenv("XDG_DATA_HOME");
        const char* config = std::getenv("XDG_CONFIG_HOME");
        DefaultAppsTree tree;
        tree.applications = fs::path(data) / "applications";
        tree.openedLog = fs::path(data) / "opened.log";
        fs::create_directories(tree.applications);
        fs::create_directories(config);

        // The opener: a script that writes each argument on a line.
        const fs::path opener = fs::path(data) / "opener.sh";
        std::ofstream(opener) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                              << tree.openedLog.string() << "'\n";
        fs::permissions(opener, fs::perms::owner_all);

        auto desktop = [&](const std::string& id, const std::string& name, const std::string& mimeTypes) {
            std::ofstream(tree.applications / id) << "[Desktop Entry]\nType=Application\nName=" << name
                                                  << "\nExec=" << opener.string() << " %f\nMimeType=" << mimeTypes
                                                  << "\n";
        };
        desktop("nuv-text-editor.desktop", "Nuv Text.app Editor", "text/plain;application/x-ms-dos-executable;");
        desktop("nuv-pdf-viewer.desktop", "Nuv PDF Viewer", "application/pdf;");
        desktop("nuv-percent.desktop", "100%25 Writer", "application/vnd.oasis.opendocument.text;");
        desktop("nuv-bad-percent.desktop", "100% Sheets", "application/vnd.oasis.opendocument.spreadsheet;");
        desktop("nuv-office.desktop", "Nuv Office",
                "application/vnd.openxmlformats-officedocument.wordprocessingml.document;"
                "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet;");
        // Types whose names several patterns of the MIME database match.
        desktop("nuv-web.desktop", "Nuv Web", "text/html;application/json;");
        desktop("nuv-slides.desktop", "Nuv Slides", "application/vnd.apple.keynote;");
        desktop("nuv-templates.desktop", "Nuv Templates", "application/msword-template;");
        // What would install or run a package, a bundle or a Java launch file.
        desktop("nuv-installer.desktop", "Nuv Installer",
                "application/vnd.debian.binary-package;application/vnd.flatpak;application/x-java-jnlp-file;");
        std::ofstream(fs::path(config) / "mimeapps.list")
            << "[Default Applications]\n"
               "text/plain=nuv-text-editor.desktop\n"
               "application/x-ms-dos-executable=nuv-text-editor.desktop\n"
               "application/pdf=nuv-pdf-viewer.desktop\n"
               "application/vnd.oasis.opendocument.text=nuv-percent.desktop\n"
               "application/vnd.oasis.opendocument.spreadsheet=nuv-bad-percent.desktop\n"
               "application/vnd.openxmlformats-officedocument.wordprocessingml.document=nuv-office.desktop\n"
               "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet=nuv-office.desktop\n"
               "text/html=nuv-web.desktop\n"
               "application/json=nuv-web.desktop\n"
               "application/vnd.apple.keynote=nuv-slides.desktop\n"
               "application/msword-template=nuv-templates.desktop\n"
               "application/vnd.debian.binary-package=nuv-installer.desktop\n"
               "application/vnd.flatpak=nuv-installer.desktop\n"
               "application/x-java-jnlp-file=nuv-installer.desktop\n";
        return tree;
    }
};

}  // namespace nuv::testing
