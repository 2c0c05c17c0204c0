#pragma once

// The one PKCS#11 layer: the module list p11-kit configures (or a given one),
// sessions closed by scope guards, bounded object and attribute reads, token
// URIs, and the one translation of CK_RV into our error. It holds no rule of
// any feature that uses tokens.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "platform/Error.h"

namespace nuv::pkcs11 {

inline constexpr const char* kErrorDomain = "PKCS#11";
// Attribute values longer than this count as unreadable.
inline constexpr CK_ULONG kMaximumAttributeLength = 64 * 1024;
// Objects read from one search at most.
inline constexpr std::size_t kMaximumObjects = 4096;

// The error of a failed call: domain "PKCS#11", the CK_RV as code, p11-kit's
// description as message and the call under "call" in the user information.
Error pkcs11Error(const char* call, CK_RV rv);

struct Module {
    CK_FUNCTION_LIST* functions = nullptr;
    std::string name;
    bool trustPolicy = false;  // the system's trust store
};

// A module to load from its file, with the text its C_Initialize receives as
// reserved argument (p11-kit's modules read options from it, such as the
// trust module's "paths='...'").
struct ModuleFile {
    std::string path;
    std::string initializeArguments;
    bool trustPolicy = false;
};

// A loaded, initialised module list, finalised when the last reference goes.
class ModuleList {
public:
    // The modules p11-kit's configuration registers; null with `error` set
    // when loading fails.
    static std::shared_ptr<ModuleList> loadConfigured(Error* error = nullptr);
    // Given function lists: each is initialised here and finalised when the list goes.
    static std::shared_ptr<ModuleList> fromFunctionLists(std::vector<Module> modules, Error* error = nullptr);
    // Modules loaded from their files in this order, each initialised with its
    // arguments; null with `error` set when one cannot be loaded or initialised.
    static std::shared_ptr<ModuleList> loadFiles(const std::vector<ModuleFile>& files, Error* error = nullptr);

    ~ModuleList();
    ModuleList(const ModuleList&) = delete;
    ModuleList& operator=(const ModuleList&) = delete;

    const std::vector<Module>& modules() const { return modules_; }

private:
    ModuleList() = default;
    std::vector<Module> modules_;
    CK_FUNCTION_LIST** configured_ = nullptr;  // p11-kit's array, when loaded from configuration
    bool loadedFromFiles_ = false;              // released through p11-kit when it goes
    std::vector<std::string> initializeArguments_;  // kept for the modules' lifetime
};

// A module list kept loaded between uses and loaded again only when a file
// it was loaded from changes: each use compares the identity, size and times
// of the watched files (and of the entries of watched folders, two levels
// down) with those seen at the last load. A load that fails is tried again
// at the next use.
class KeptModuleList {
public:
    using Loader = std::function<std::shared_ptr<ModuleList>(Error*)>;
    KeptModuleList(Loader loader, std::vector<std::string> watchedPaths);

    // p11-kit's configured modules, watching p11-kit's module configuration
    // (system and user), the trust store's files and SoftHSM2's
    // configuration and token folder.
    static std::shared_ptr<KeptModuleList> configured();

    std::shared_ptr<ModuleList> get(Error* error = nullptr);

private:
    std::string fingerprint() const;

    Loader loader_;
    std::vector<std::string> watched_;
    std::mutex mutex_;
    std::shared_ptr<ModuleList> modules_;
    std::string loadedFingerprint_;
};

// A slot with a token present, as it was at the call.
struct TokenSlot {
    const Module* module = nullptr;
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO info{};
};

// Tokens present, module by module, then slot by slot. Slots that fail to
// answer are left out.
std::vector<TokenSlot> tokenSlots(const ModuleList& modules);

// The token's PKCS#11 URI: model, manufacturer, serial and label.
std::string tokenURI(const CK_TOKEN_INFO& info);
// A blank-padded field of an info structure, trailing blanks cut, as valid UTF-8.
std::string paddedText(const CK_UTF8CHAR* field, std::size_t length);
// Bytes as valid UTF-8: each invalid byte becomes U+FFFD.
std::string validUtf8(std::string_view bytes);

// One session, closed when it goes (logged out first when it logged in).
class Session {
public:
    Session(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot, CK_RV* rv);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool isOpen() const { return open_; }
    CK_FUNCTION_LIST* functions() const { return functions_; }
    CK_SESSION_HANDLE handle() const { return handle_; }
    CK_SLOT_ID slot() const { return slot_; }

    // C_Login; a successful user login is logged out when the session goes.
    CK_RV login(CK_USER_TYPE user, const char* pin, std::size_t length);

    std::vector<CK_OBJECT_HANDLE> findObjects(std::vector<CK_ATTRIBUTE> attributes, CK_RV* rv,
                                              std::size_t maximum = kMaximumObjects);
    // An attribute's value; none when it is absent, sensitive, longer than
    // the bound, or the call fails.
    std::optional<std::vector<std::uint8_t>> attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);
    std::optional<bool> boolAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);
    std::optional<CK_ULONG> ulongAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);

private:
    CK_FUNCTION_LIST* functions_;
    CK_SLOT_ID slot_;
    CK_SESSION_HANDLE handle_ = 0;
    bool open_ = false;
    bool loggedIn_ = false;
};

}  // namespace nuv::pkcs11
