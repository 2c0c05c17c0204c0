#pragma once

#include "platform/DefaultApplications.h"
#include "platform/linux/MimeGlobs.h"

namespace nuv {

// Default applications from GIO: the shared MIME database's file-name
// patterns (MimeGlobs) name the content types of "x.<extension>" (and, every
// one of them, of a whole file name: MimeGlobs::everyMatch), and its
// parents order types that tie; the desktop entries and mimeapps.list of the
// XDG data and configuration folders name a type's application, and an
// application is the path of its desktop entry.
//
// GIO keeps no roles: the editor role is the user's default application for
// the type (mimeapps.list, else the first entry that declares the type or a
// type it derives from); "all roles" is the first application of every one
// that declares it.
class GioDefaultApplications final : public DefaultApplications {
public:
    // `globs`: the database GIO reads (the shared one), or a test's.
    explicit GioDefaultApplications(MimeGlobs& globs = MimeGlobs::shared()) : globs_(globs) {}

    std::vector<std::string> contentTypesForExtension(const std::string& extension) override;
    std::vector<std::string> everyContentTypeForFileName(const std::string& fileName) override;
    std::optional<std::string> contentTypeForExtension(const std::string& extension) override;
    bool contentTypeIsA(const std::string& contentType, const std::string& ancestor) override;
    std::optional<std::filesystem::path> defaultApplicationForContentType(const std::string& contentType,
                                                                          Role role,
                                                                          Error* error = nullptr) override;
    std::string displayNameOfApplication(const std::filesystem::path& path) override;
    bool openFile(const std::filesystem::path& file, const std::filesystem::path& application,
                  Error* error = nullptr) override;

private:
    MimeGlobs& globs_;
};

}  // namespace nuv
