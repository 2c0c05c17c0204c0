#pragma once

#include "platform/DefaultApplications.h"

namespace nuv {

// Default applications from GIO: the shared MIME database names the content
// type of "x.<extension>", the desktop entries and mimeapps.list of the XDG
// data and configuration folders name its application, and an application
// is the path of its desktop entry.
//
// GIO keeps no roles: the editor role is the user's default application for
// the type (mimeapps.list, else the first entry that declares the type or a
// type it derives from); "all roles" is the first application of every one
// that declares it.
class GioDefaultApplications final : public DefaultApplications {
public:
    std::optional<std::string> contentTypeForExtension(const std::string& extension) override;
    bool contentTypeIsA(const std::string& contentType, const std::string& ancestor) override;
    std::optional<std::filesystem::path> defaultApplicationForContentType(const std::string& contentType,
                                                                          Role role,
                                                                          Error* error = nullptr) override;
    std::string displayNameOfApplication(const std::filesystem::path& path) override;
    bool openFile(const std::filesystem::path& file, const std::filesystem::path& application,
                  Error* error = nullptr) override;
};

}  // namespace nuv
