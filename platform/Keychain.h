#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/Error.h"

namespace nuv {

// The user's keychain: generic passwords (service, account, access group) and
// internet passwords (server, protocol, port, path, account), each with a
// secret and a label. Every operation names the item by its attributes and
// answers at once; nothing is cached between calls.
//
// Failures come back as errors of KeychainErrorDomain whose code is one of the
// KeychainStatus values below (the platform's own numbering, which log lines
// and peers know).

inline constexpr const char* KeychainErrorDomain = "NSOSStatusErrorDomain";

namespace KeychainStatus {
inline constexpr std::int64_t Success = 0;
inline constexpr std::int64_t IO = -36;
inline constexpr std::int64_t Param = -50;
inline constexpr std::int64_t UserCanceled = -128;
inline constexpr std::int64_t NotAvailable = -25291;   // no keychain service answers
inline constexpr std::int64_t NoSuchKeychain = -25294;
inline constexpr std::int64_t DuplicateItem = -25299;
inline constexpr std::int64_t ItemNotFound = -25300;
inline constexpr std::int64_t InteractionNotAllowed = -25308;  // locked, and no prompt allowed
inline constexpr std::int64_t Decode = -26275;                 // stored data unreadable
}  // namespace KeychainStatus

// The platform's text for a status ("The specified item could not be found in
// the keychain." for ItemNotFound).
std::string keychainStatusDescription(std::int64_t status);

// An error of KeychainErrorDomain whose message is the status's description.
Error keychainError(std::int64_t status);

// Internet protocols as four-character codes ('htps' for HTTPS).
using FourCharCode = std::uint32_t;

constexpr FourCharCode fourCharCode(const char (&text)[5]) {
    return (FourCharCode(static_cast<unsigned char>(text[0])) << 24) |
           (FourCharCode(static_cast<unsigned char>(text[1])) << 16) |
           (FourCharCode(static_cast<unsigned char>(text[2])) << 8) |
           FourCharCode(static_cast<unsigned char>(text[3]));
}
// "htps" for 'htps'.
std::string fourCharCodeText(FourCharCode code);
// The code of a text of exactly four bytes; nothing otherwise.
std::optional<FourCharCode> fourCharCodeFromText(std::string_view text);

namespace KeychainProtocol {
inline constexpr FourCharCode FTP = fourCharCode("ftp ");
inline constexpr FourCharCode FTPAccount = fourCharCode("ftpa");
inline constexpr FourCharCode HTTP = fourCharCode("http");
inline constexpr FourCharCode HTTPS = fourCharCode("htps");
inline constexpr FourCharCode HTTPProxy = fourCharCode("htpx");
inline constexpr FourCharCode HTTPSProxy = fourCharCode("htsx");
}  // namespace KeychainProtocol

// Names one generic password: all three attributes must match exactly.
struct GenericPasswordQuery {
    std::string service;
    std::string account;
    std::string accessGroup;

    bool operator==(const GenericPasswordQuery&) const = default;
};

struct GenericPassword {
    std::string service;
    std::string account;
    std::string accessGroup;
    std::string label;      // empty: the service
    bool invisible = false;
    std::string password;   // UTF-8

    GenericPasswordQuery query() const { return {service, account, accessGroup}; }
};

// Names internet passwords: an attribute left out matches any value, and so
// does port 0.
struct InternetPasswordQuery {
    std::optional<std::string> server;
    std::optional<std::string> account;
    std::optional<std::string> path;
    std::int32_t port = 0;
    std::optional<FourCharCode> protocol;

    bool operator==(const InternetPasswordQuery&) const = default;
};

struct InternetPassword {
    std::string server;
    std::string account;
    std::string path;       // empty: none
    std::int32_t port = 0;  // 0: none
    FourCharCode protocol = 0;
    std::string label;      // empty: the server
    std::string password;   // UTF-8

    // The query that names exactly this item.
    InternetPasswordQuery query() const {
        return {server, account, path.empty() ? std::nullopt : std::optional(path), port, protocol};
    }
};

// A change of one stored item: only the fields given change; the item keeps
// its identity in the store (an update, never a delete and add).
struct GenericPasswordChange {
    std::optional<std::string> password;
    std::optional<std::string> service;
    std::optional<std::string> account;
    std::optional<std::string> label;
    std::optional<bool> invisible;
};

struct InternetPasswordChange {
    std::optional<std::string> password;
    std::optional<std::string> server;
    std::optional<std::string> account;
    std::optional<std::string> path;
    std::optional<std::string> label;
    std::optional<std::int32_t> port;
    std::optional<FourCharCode> protocol;
};

// What names a stored item after it was found or added.
using KeychainItemRef = std::variant<GenericPasswordQuery, InternetPasswordQuery>;

class Keychain {
public:
    virtual ~Keychain() = default;

    // Adds an item; DuplicateItem when one with the same query already exists.
    virtual bool addGenericPassword(const GenericPassword& item, Error* error = nullptr) = 0;
    // The one item of the query, with its secret; ItemNotFound when absent.
    virtual std::optional<GenericPassword> copyGenericPassword(const GenericPasswordQuery& query,
                                                               Error* error = nullptr) = 0;
    // Changes the one item of the query in place; ItemNotFound when absent.
    virtual bool updateGenericPassword(const GenericPasswordQuery& query,
                                       const GenericPasswordChange& change,
                                       Error* error = nullptr) = 0;
    // Deletes the one item of the query; ItemNotFound when absent.
    virtual bool deleteGenericPassword(const GenericPasswordQuery& query,
                                       Error* error = nullptr) = 0;
    // Deletes every generic password of `service` in `accessGroup`, whatever
    // its account, and answers how many went (0 when none was there). Never
    // asks the user anything: an item of a locked keychain stays, and the
    // call then fails with InteractionNotAllowed once the others are gone.
    virtual std::optional<int> deleteGenericPasswords(const std::string& service, const std::string& accessGroup,
                                                      Error* error = nullptr) = 0;

    // The same for internet passwords; a query that matches several items
    // acts on one of them.
    virtual bool addInternetPassword(const InternetPassword& item, Error* error = nullptr) = 0;
    virtual std::optional<InternetPassword> copyInternetPassword(const InternetPasswordQuery& query,
                                                                 Error* error = nullptr) = 0;
    virtual bool updateInternetPassword(const InternetPasswordQuery& query,
                                        const InternetPasswordChange& change,
                                        Error* error = nullptr) = 0;
    virtual bool deleteInternetPassword(const InternetPasswordQuery& query,
                                        Error* error = nullptr) = 0;

    // Locks or unlocks the user's default keychain (unlocking may ask the user).
    virtual bool lock(Error* error = nullptr) = 0;
    virtual bool unlock(Error* error = nullptr) = 0;
};

// Overwrites a secret's bytes before its memory is given back.
void wipeSecret(std::string& secret) noexcept;

}  // namespace nuv
