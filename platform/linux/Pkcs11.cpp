/*
 * Wraps PKCS#11 modules reached through p11-kit. ModuleList owns a set of initialised modules,
 * obtained in one of three ways, and finalises them in its destructor. KeptModuleList caches a
 * configured list and reloads it once a stat fingerprint of the configuration and token paths
 * changes. Session opens a session on one slot to find objects and read their attributes.
 * tokenSlots lists the tokens present across a list's modules; each entry keeps the address of its
 * Module within the list. Failures become Error values in kErrorDomain that carry the CK_RV code.
 */
#include "platform/linux/Pkcs11.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>

#include "platform/FileIO.h"

namespace nuv::pkcs11 {

// The info dictionary records the name of the failing call; the message is p11-kit's text for the
// return value, or empty when p11-kit has none.
Error pkcs11Error(const char* call, CK_RV rv) {
    const char* text = p11_kit_strerror(rv);
    plist::Dictionary info;
    info["call"] = plist::Value(std::string(call));
    return Error(kErrorDomain, static_cast<std::int64_t>(rv), text ? text : "", std::move(info));
}

std::shared_ptr<ModuleList> ModuleList::loadConfigured(Error* error) {
    // Loads and initialises every module in p11-kit's configuration; the null-terminated array is
    // kept in configured_ and released as a whole by the destructor.
    CK_FUNCTION_LIST** loaded = p11_kit_modules_load_and_initialize(0);
    if (!loaded) {
        const char* message = p11_kit_message();
        Error::report(error, Error(kErrorDomain, CKR_GENERAL_ERROR,
                                   std::string("p11_kit_modules_load_and_initialize: ") + (message ? message : "")));
        return nullptr;
    }
    std::shared_ptr<ModuleList> list(new ModuleList());
    list->configured_ = loaded;
    for (CK_FUNCTION_LIST** module = loaded; *module; ++module) {
        Module entry;
        entry.functions = *module;
        char* name = p11_kit_module_get_name(*module);
        if (name) entry.name = name;
        free(name);
        // A module counts as a trust-policy module only for the exact values yes or true; any
        // other value, or no option at all, gives false.
        char* policy = p11_kit_config_option(*module, "trust-policy");
        entry.trustPolicy = policy && (std::strcmp(policy, "yes") == 0 || std::strcmp(policy, "true") == 0);
        free(policy);
        list->modules_.push_back(std::move(entry));
    }
    return list;
}

namespace {

// What a file's contents could have changed by: identity, size and times.
void appendStat(std::string& out, const std::string& path, bool* isDirectory) {
    struct stat st {};
    // A path that cannot be stat'ed is recorded as "path -", so its later appearance still changes
    // the fingerprint.
    if (::stat(path.c_str(), &st) != 0) {
        out += path + " -\n";
        if (isDirectory) *isDirectory = false;
        return;
    }
    // Device and inode reveal a replaced file, size and modification time reveal a rewrite, and
    // change time reveals metadata changes, with nanoseconds for both times.
    out += path + ' ' + std::to_string(st.st_dev) + ' ' + std::to_string(st.st_ino) + ' ' +
           std::to_string(st.st_size) + ' ' + std::to_string(st.st_mtim.tv_sec) + '.' +
           std::to_string(st.st_mtim.tv_nsec) + ' ' + std::to_string(st.st_ctim.tv_sec) + '.' +
           std::to_string(st.st_ctim.tv_nsec) + '\n';
    if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
}

// A folder's entries, sorted, `depth` levels down; at most `budget` of them.
void appendFolder(std::string& out, const std::string& folder, int depth, int& budget) {
    std::error_code ec;
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        // The budget drops by one per entry seen; once it is used up the remaining entries are not
        // listed, and the entries kept are the first ones the iterator yields, sorted afterwards.
        // An unreadable folder yields no entries.
        if (budget-- <= 0) break;
        entries.push_back(entry.path().string());
    }
    // Sorting makes the fingerprint independent of the order in which the directory yields its
    // entries.
    std::sort(entries.begin(), entries.end());
    for (const std::string& entry : entries) {
        bool directory = false;
        appendStat(out, entry, &directory);
        // Subfolders are entered while depth is above 1; fingerprint passes 2, so a watched
        // folder's entries and those of its direct subfolders are listed, and nothing deeper.
        if (directory && depth > 1) appendFolder(out, entry, depth - 1, budget);
    }
}

// SoftHSM2's configuration file and the token folder it names.
std::vector<std::string> softHsmPaths() {
    const char* given = std::getenv("SOFTHSM2_CONF");
    // SOFTHSM2_CONF replaces the default path only when it is set and non-empty.
    const std::string conf = given && *given ? given : "/etc/softhsm/softhsm2.conf";
    std::vector<std::string> paths{conf};
    std::ifstream in(conf);
    for (std::string line; std::getline(in, line);) {
        const auto key = line.find("directories.tokendir");
        const auto equals = line.find('=');
        // Only lines that start exactly with directories.tokendir and contain "=" count, so
        // indented or commented-out lines are ignored; every matching line adds its folder. A
        // missing file yields just the configuration path.
        if (key != 0 || equals == std::string::npos) continue;
        std::string value = line.substr(equals + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t\r") + 1);
        if (!value.empty()) paths.push_back(value);
    }
    return paths;
}

}  // namespace

KeptModuleList::KeptModuleList(Loader loader, std::vector<std::string> watchedPaths)
    : loader_(std::move(loader)), watched_(std::move(watchedPaths)) {}

std::shared_ptr<KeptModuleList> KeptModuleList::configured() {
    std::vector<std::string> watched{
        // p11-kit's module configuration, the system's and the user's.
        "/etc/pkcs11", "/usr/share/p11-kit/modules",
        // The trust module's store.
        "/etc/ssl/certs/ca-certificates.crt", "/usr/share/ca-certificates/trust-source",
        "/etc/ca-certificates/trust-source"};
    // XDG_CONFIG_HOME takes precedence over HOME; with neither set, no user folder is watched.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (config && *config) {
        watched.push_back(std::string(config) + "/pkcs11");
    } else if (home && *home) {
        watched.push_back(std::string(home) + "/.config/pkcs11");
    }
    for (std::string& path : softHsmPaths()) watched.push_back(std::move(path));
    return std::make_shared<KeptModuleList>([](Error* error) { return ModuleList::loadConfigured(error); },
                                            std::move(watched));
}

std::string KeptModuleList::fingerprint() const {
    std::string out;
    // One budget of 4096 entries covers all watched folders together, so a very large folder can
    // crowd out the folders after it in watched_.
    int budget = 4096;
    for (const std::string& path : watched_) {
        bool directory = false;
        appendStat(out, path, &directory);
        if (directory) appendFolder(out, path, 2, budget);
    }
    return out;
}

std::shared_ptr<ModuleList> KeptModuleList::get(Error* error) {
    // The lock serialises fingerprinting and reloading, so concurrent callers share one list.
    std::lock_guard lock(mutex_);
    std::string now = fingerprint();
    // The cached list stays in use while the fingerprint is unchanged; any stat change in the
    // watched paths triggers a reload on the next get.
    if (modules_ && now == loadedFingerprint_) return modules_;
    // Let go first, so that a module no document holds any more is finalised
    // and starts afresh (one in use by another document stays until it ends).
    modules_.reset();
    modules_ = loader_(error);
    // A failed load caches nothing and clears the fingerprint, so the next call tries again; the
    // error comes from the loader.
    loadedFingerprint_ = modules_ ? std::move(now) : std::string();
    return modules_;
}

std::shared_ptr<ModuleList> ModuleList::fromFunctionLists(std::vector<Module> modules, Error* error) {
    std::shared_ptr<ModuleList> list(new ModuleList());
    for (Module& module : modules) {
        CK_C_INITIALIZE_ARGS args{};
        // CKF_OS_LOCKING_OK lets the module use the platform's own locks for multithreaded
        // callers.
        args.flags = CKF_OS_LOCKING_OK;
        const CK_RV rv = module.functions->C_Initialize(&args);
        // A module that is already initialised is accepted as it is.
        if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
            Error::report(error, pkcs11Error("C_Initialize", rv));
            return nullptr;  // the modules initialised so far are finalised with the list
        }
        list->modules_.push_back(std::move(module));
    }
    return list;
}

std::shared_ptr<ModuleList> ModuleList::loadFiles(const std::vector<ModuleFile>& files, Error* error) {
    std::shared_ptr<ModuleList> list(new ModuleList());
    list->loadedFromFiles_ = true;
    // Reserving up front keeps each stored string in place as more are appended, since the module
    // is handed a pointer into the latest one.
    list->initializeArguments_.reserve(files.size());
    for (const ModuleFile& file : files) {
        // Not through p11-kit's shared registry: this list owns its modules
        // and initialises each with the arguments given.
        CK_FUNCTION_LIST* functions = p11_kit_module_load(file.path.c_str(), P11_KIT_MODULE_UNMANAGED);
        if (!functions) {
            const char* message = p11_kit_message();
            Error::report(error, Error(kErrorDomain, CKR_GENERAL_ERROR,
                                       "cannot load " + file.path + ": " + (message ? message : "")));
            return nullptr;  // the modules loaded so far are released with the list
        }
        list->initializeArguments_.push_back(file.initializeArguments);
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        if (!file.initializeArguments.empty())
            args.pReserved = const_cast<char*>(list->initializeArguments_.back().c_str());
        const CK_RV rv = functions->C_Initialize(&args);
        if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
            // The module is loaded but not yet in modules_, so the destructor would not see it; it
            // is released here.
            p11_kit_module_release(functions);
            Error::report(error, pkcs11Error("C_Initialize", rv));
            return nullptr;
        }
        Module module;
        module.functions = functions;
        char* name = p11_kit_module_get_name(functions);
        // Falls back to the file path when the module reports no name.
        module.name = name ? name : file.path;
        free(name);
        module.trustPolicy = file.trustPolicy;
        list->modules_.push_back(std::move(module));
    }
    return list;
}

// There are three ownership modes. A configured list is finalised and released by p11-kit in one
// call. File-loaded modules are finalised and unloaded one by one. Modules given as function lists
// are only finalised, not released.
ModuleList::~ModuleList() {
    if (configured_) {
        p11_kit_modules_finalize_and_release(configured_);
        return;
    }
    if (loadedFromFiles_) {
        for (Module& module : modules_) {
            module.functions->C_Finalize(nullptr);
            p11_kit_module_release(module.functions);
        }
        return;
    }
    for (Module& module : modules_) module.functions->C_Finalize(nullptr);
}

std::vector<TokenSlot> tokenSlots(const ModuleList& modules) {
    std::vector<TokenSlot> found;
    for (const Module& module : modules.modules()) {
        CK_FUNCTION_LIST* f = module.functions;
        CK_ULONG count = 0;
        // The first call only counts the slots that hold a token; a module that fails the call or
        // has no token is skipped.
        if (f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) continue;
        std::vector<CK_SLOT_ID> slots(count);
        if (f->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) continue;
        // The second call may report fewer slots than the first, and never more than the buffer
        // holds.
        slots.resize(std::min<CK_ULONG>(count, slots.size()));
        for (CK_SLOT_ID slot : slots) {
            TokenSlot entry{&module, slot, {}};
            // A slot whose token information cannot be read is left out.
            if (f->C_GetTokenInfo(slot, &entry.info) != CKR_OK) continue;
            found.push_back(entry);
        }
    }
    return found;
}

std::string tokenURI(const CK_TOKEN_INFO& info) {
    P11KitUri* uri = p11_kit_uri_new();
    if (!uri) return {};
    // The token information is copied into the URI, so formatting it for a token yields a URI
    // naming that token by the fields in info.
    std::memcpy(p11_kit_uri_get_token_info(uri), &info, sizeof(info));
    char* text = nullptr;
    std::string written;
    // Returns an empty string when formatting fails.
    if (p11_kit_uri_format(uri, P11_KIT_URI_FOR_TOKEN, &text) == P11_KIT_URI_OK && text) written = text;
    free(text);
    p11_kit_uri_free(uri);
    return written;
}

std::string validUtf8(std::string_view bytes) { return validUtf8Text(bytes); }

std::string paddedText(const CK_UTF8CHAR* field, std::size_t length) {
    std::string_view raw(reinterpret_cast<const char*>(field), length);
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\0')) raw.remove_suffix(1);
    return validUtf8(raw);
}

Session::Session(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot, CK_RV* rv) : functions_(functions), slot_(slot) {
    // The session is serial and read-only, since CKF_RW_SESSION is not set; the outcome goes to
    // rv, and open_ records whether a handle exists for the destructor.
    const CK_RV opened = functions_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle_);
    open_ = opened == CKR_OK;
    if (rv) *rv = opened;
}

Session::~Session() {
    if (!open_) return;
    // A session that never opened is left alone, and only a user login is undone.
    if (loggedIn_) functions_->C_Logout(handle_);
    functions_->C_CloseSession(handle_);
}

CK_RV Session::login(CK_USER_TYPE user, const char* pin, std::size_t length) {
    const CK_RV rv = functions_->C_Login(handle_, user, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                                         static_cast<CK_ULONG>(length));
    // Only CKU_USER logins are tracked, and a token that is already logged in also counts, so the
    // destructor logs out in both cases.
    if (user == CKU_USER && (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN)) loggedIn_ = true;
    return rv;
}

std::vector<CK_OBJECT_HANDLE> Session::findObjects(std::vector<CK_ATTRIBUTE> attributes, CK_RV* rv,
                                                   std::size_t maximum) {
    std::vector<CK_OBJECT_HANDLE> objects;
    CK_RV result = functions_->C_FindObjectsInit(handle_, attributes.data(), static_cast<CK_ULONG>(attributes.size()));
    if (result == CKR_OK) {
        // Handles are fetched 64 at a time until none remain, an error occurs or maximum is
        // reached; the last batch can overshoot maximum and is trimmed below.
        CK_OBJECT_HANDLE batch[64];
        while (objects.size() < maximum) {
            CK_ULONG count = 0;
            result = functions_->C_FindObjects(handle_, batch, 64, &count);
            if (result != CKR_OK || count == 0) break;
            // A count larger than the batch from the module is capped to the buffer.
            count = std::min<CK_ULONG>(count, 64);
            objects.insert(objects.end(), batch, batch + count);
        }
        const CK_RV finished = functions_->C_FindObjectsFinal(handle_);
        // After a successful init the search is always finalised; the finalise result is reported
        // only when the search itself succeeded, so the first error wins.
        if (result == CKR_OK) result = finished;
    }
    if (objects.size() > maximum) objects.resize(maximum);
    if (rv) *rv = result;
    return objects;
}

std::optional<std::vector<std::uint8_t>> Session::attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    // The first call, with a null buffer, only asks for the length; an unavailable length or one
    // above kMaximumAttributeLength gives nullopt before anything is allocated.
    CK_ATTRIBUTE query{type, nullptr, 0};
    if (functions_->C_GetAttributeValue(handle_, object, &query, 1) != CKR_OK) return std::nullopt;
    if (query.ulValueLen == CK_UNAVAILABLE_INFORMATION || query.ulValueLen > kMaximumAttributeLength)
        return std::nullopt;
    std::vector<std::uint8_t> value(query.ulValueLen);
    query.pValue = value.data();
    if (functions_->C_GetAttributeValue(handle_, object, &query, 1) != CKR_OK) return std::nullopt;
    // A module that reports a longer value on the second call is not believed.
    if (query.ulValueLen == CK_UNAVAILABLE_INFORMATION || query.ulValueLen > value.size()) return std::nullopt;
    value.resize(query.ulValueLen);
    return value;
}

std::optional<bool> Session::boolAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    auto value = attribute(object, type);
    // Any length other than that of a CK_BBOOL means the value is not a boolean; any non-zero byte
    // counts as true.
    if (!value || value->size() != sizeof(CK_BBOOL)) return std::nullopt;
    return (*value)[0] != CK_FALSE;
}

std::optional<CK_ULONG> Session::ulongAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    auto value = attribute(object, type);
    if (!value || value->size() != sizeof(CK_ULONG)) return std::nullopt;
    CK_ULONG number = 0;
    // Copying out of the byte buffer avoids a misaligned read; the bytes are taken in host order.
    std::memcpy(&number, value->data(), sizeof(number));
    return number;
}

}  // namespace nuv::pkcs11
