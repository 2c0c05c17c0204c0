#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace nuv {

// A file name's extension: the text after the last dot of its last path
// component, "" when it has no dot ("x.tar.exe" gives "exe", ".exe" gives
// "exe", "exe" and "x." give ""). Every deny-list check and the opener use it.
std::string fileNameExtension(std::string_view fileName);

// The file-name extensions (upper case, without the dot) of files the system
// never downloads for editing and whose application it never names: files
// that a default handler would run or install.
class Denylist {
public:
    // A text is deny-listed when the set holds it exactly; callers upper-case
    // the extension first.
    static const std::unordered_set<std::string>& denylistedFileTypes();

    // The upper-case form of `extension` (ASCII letters only) is in the set.
    static bool isDenylisted(const std::string& extension);

    // The content types of files the system never downloads for editing,
    // opens or names an application for, whatever their extension: desktop
    // entries, executables, shared libraries, scripts of the deny-listed
    // languages and of Perl and Ruby, packages and installable bundles, Java
    // archives and launch files, Windows programs and installers. A type
    // derived from one of them is refused too. Broad parents (plain text, zip
    // archives, XML, unknown data) are never among them: ordinary documents
    // derive from those as well.
    static const std::vector<std::string>& refusedContentTypes();

    // `contentType` is one of refusedContentTypes() or derives from one.
    // JSON documents are data and are not refused by their type: the MIME
    // database derives JSON from JavaScript, and JavaScript from executables.
    static bool isRefusedContentType(const std::string& contentType);

    // The check of every download, revision download and open: the file
    // named `fileName` (a name or a path; its last component is judged) is
    // refused when its extension (fileNameExtension) is deny-listed
    // (isDenylisted), when any content type that a file-name pattern of
    // the user's or the system's MIME database gives the whole name is
    // refused (DefaultApplications::everyContentTypeForFileName: literal,
    // multi-dot and extension patterns alike, none hidden by another), so that
    // no reading of the name could turn it into a refused type, or when the
    // type the opener chooses its application by is refused (that of
    // "x.<extension>", NUVDefaultAppHandler::contentTypeForExtension), so that
    // no file goes to the application of a refused type. Needs the
    // platform's DefaultApplications port.
    static bool isRefusedFileName(std::string_view fileName);

    // The check of the default-application request, which knows an extension
    // alone: isRefusedFileName of "x.<extension>" after one leading dot is
    // dropped, with the deny list asked about `extension` as given.
    static bool isRefusedExtension(const std::string& extension);
};

}  // namespace nuv
