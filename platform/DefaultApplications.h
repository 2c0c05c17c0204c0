#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nuv {

struct Error;

// Which applications open which kinds of files, and opening a file with one.
// An application is named by a path (on Linux, its desktop entry). Callable
// from any thread.
class DefaultApplications {
public:
    // The roles an application can be asked for, as role masks.
    enum class Role : unsigned { Editor = 0x4u, All = 0xFFFFFFFFu };

    virtual ~DefaultApplications() = default;

    // Every content type that the name "x.<extension>" (the extension given
    // without its dot) could be given by its name, best first: the first is
    // the type its application is found by (contentTypeForExtension). Empty
    // for an extension that no pattern knows, and for one that holds a ".",
    // a "/" or a NUL.
    virtual std::vector<std::string> contentTypesForExtension(const std::string& extension) = 0;

    // Every content type that any file-name pattern of the user's or the
    // system's content-type database gives the file name `fileName` (its
    // last path component, matched whole), none hidden by a pattern that
    // outranks it or by the user's database: what the name could be taken
    // for. Empty for a name that no pattern knows or that holds a NUL. For
    // deciding whether a file may be handled; its application is found by
    // its extension.
    virtual std::vector<std::string> everyContentTypeForFileName(const std::string& fileName) = 0;

    // The content type by which the application of "x.<extension>" is found:
    // the first of contentTypesForExtension(), or nothing when there is none
    // or it is the generic type of unknown data.
    virtual std::optional<std::string> contentTypeForExtension(const std::string& extension) = 0;

    // Whether `contentType` is `ancestor` or derives from it, at any depth,
    // in the content-type database (an alias counts as the type it names).
    virtual bool contentTypeIsA(const std::string& contentType, const std::string& ancestor) = 0;

    // The path of the application that opens `contentType` in `role`; nothing,
    // with `error` filled when there is a reason to give, when none does.
    virtual std::optional<std::filesystem::path> defaultApplicationForContentType(
        const std::string& contentType, Role role, Error* error = nullptr) = 0;

    // The name the desktop shows for the application at `path` (the last
    // component of the path when it describes no application).
    virtual std::string displayNameOfApplication(const std::filesystem::path& path) = 0;

    // Opens `file` with the application at `application`; false, with
    // `error` filled, when it could not be started.
    virtual bool openFile(const std::filesystem::path& file, const std::filesystem::path& application,
                          Error* error = nullptr) = 0;
};

}  // namespace nuv
