/*
 * Implements the in-memory keychain. Each public operation takes the mutex and calls begin(),
 * which counts the call and applies an injected failure before anything changes. Generic passwords
 * are told apart by their query(), so adding or renaming onto an existing query is refused as a
 * duplicate; internet passwords are told apart by server, account, path, port and protocol, and
 * queries match them field by field, with unset fields matching anything. Items live in two
 * vectors in order of adding, and copy, update and delete act on the first match. In this file the
 * locked flag changes only what deleteGenericPasswords does.
 */
#include "platform/testing/MemoryKeychain.h"

#include <algorithm>

namespace nuv {

bool MemoryKeychain::begin(Operation operation, Error* error) {
    // Counted before any check, so calls that fail through unavailability or an injected failure
    // still show in callCount.
    ++calls_[operation];
    // Unavailability wins over a per-operation failure when both are set; either way the operation
    // returns before changing anything.
    if (unavailable_) return Error::report(error, keychainError(KeychainStatus::NotAvailable));
    if (auto failure = failures_.find(operation); failure != failures_.end())
        return Error::report(error, failure->second);
    return true;
}

bool MemoryKeychain::matches(const InternetPasswordQuery& query, const InternetPassword& item) {
    // Each unset part of the query, and a port of 0, matches every item; a query with nothing set
    // matches any item, so copy, update and delete take the first one stored.
    return (!query.server || *query.server == item.server) &&
           (!query.account || *query.account == item.account) &&
           (!query.path || *query.path == item.path) && (query.port == 0 || query.port == item.port) &&
           (!query.protocol || *query.protocol == item.protocol);
}

// --- generic passwords ------------------------------------------------------

bool MemoryKeychain::addGenericPassword(const GenericPassword& item, Error* error) {
    std::lock_guard lock(mutex_);
    if (!begin(Operation::Add, error)) return false;
    // Duplicates are judged by query() alone; whatever else the items hold does not matter.
    for (const auto& stored : generic_)
        if (stored.query() == item.query())
            return Error::report(error, keychainError(KeychainStatus::DuplicateItem));
    generic_.push_back(item);
    // An empty label is filled with the service name.
    if (generic_.back().label.empty()) generic_.back().label = item.service;
    return true;
}

std::optional<GenericPassword> MemoryKeychain::copyGenericPassword(const GenericPasswordQuery& query,
                                                                   Error* error) {
    std::lock_guard lock(mutex_);
    if (!begin(Operation::Copy, error)) return std::nullopt;
    for (const auto& stored : generic_)
        if (stored.query() == query) return stored;
    Error::report(error, keychainError(KeychainStatus::ItemNotFound));
    return std::nullopt;
}

bool MemoryKeychain::updateGenericPassword(const GenericPasswordQuery& query,
                                           const GenericPasswordChange& change, Error* error) {
    std::lock_guard lock(mutex_);
    if (!begin(Operation::Update, error)) return false;
    auto item = std::find_if(generic_.begin(), generic_.end(),
                             [&](const GenericPassword& stored) { return stored.query() == query; });
    if (item == generic_.end()) return Error::report(error, keychainError(KeychainStatus::ItemNotFound));
    // The change is built on a copy, so a rejected duplicate leaves the stored item untouched.
    GenericPassword updated = *item;
    if (change.password) updated.password = *change.password;
    if (change.service) updated.service = *change.service;
    if (change.account) updated.account = *change.account;
    if (change.label) updated.label = *change.label;
    if (change.invisible) updated.invisible = *change.invisible;
    // The duplicate check runs only when the change moves the item to another query; otherwise the
    // item would find itself in the vector and be refused.
    if (updated.query() != query)
        for (const auto& stored : generic_)
            if (stored.query() == updated.query())
                return Error::report(error, keychainError(KeychainStatus::DuplicateItem));
    *item = std::move(updated);
    return true;
}

bool MemoryKeychain::deleteGenericPassword(const GenericPasswordQuery& query, Error* error) {
    std::lock_guard lock(mutex_);
    if (!begin(Operation::Delete, error)) return false;
    auto item = std::find_if(generic_.begin(), generic_.end(),
                             [&](const GenericPassword& stored) { return stored.query() == query; });
    if (item == generic_.end()) return Error::report(error, keychainError(KeychainStatus::ItemNotFound));
    wipeSecret(item->password);
    generic_.erase(item);
    return true;
}

std::optional<int> MemoryKeychain::deleteGenericPasswords(const std::string& service, const std::string& accessGroup,
                                                          Error* error) {
    std::lock_guard lock(mutex_);
    if (!begin(Operation::Delete, error)) return std::nullopt;
    auto matching = [&](const GenericPassword& stored) {
        return stored.service == service && stored.accessGroup == accessGroup;
    };
    // A locked keychain is never unlocked for this: its items stay.
    if (locked_ && std::any_of(generic_.begin(), generic_.end(), matching)) {
        Error::report(error, keychainError(KeychainStatus::InteractionNotAllowed));
        return std::nullopt;
    }
    // Counts removed items; with no match the answer is 0, not ItemNotFound as in
    // deleteGenericPassword.
    int deleted = 0;
    for (auto item = generic_.begin(); item != generic_.end();) {
        if (!matching(*item)) {
            ++item;
            continue;
        }
        wipeSecret(item->password);
        // erase returns the next element, so the loop advances without skipping one.
        item = generic_.erase(item);
        ++deleted;
    }
    return deleted;
}

// --- internet passwords -----------------------------------------------------

bool MemoryKeychain::addInternetPassword(const InternetPassword& item, Error* error) {
    std::lock_guard lock(mutex_);
    if (!begin(Operation::Add, error)) return false;
    // A duplicate needs all five key fields equal; label and password do not count.
    for (const auto& stored : internet_)
        if (stored.server == item.server && stored.account == item.account && stored.path == item.path &&
            stored.port == item.port && stored.protocol == item.protocol)
            return Error::report(error, keychainError(KeychainStatus::DuplicateItem));
    internet_.push_back(item);
    // An empty label is filled with the server name.
    if (internet_.back().label.empty()) internet_.back().label = item.server;
    return true;
}

std::optional<InternetPassword> MemoryKeychain::copyInternetPassword(const InternetPasswordQuery& query,
                                                                     Error* error) {
    std::lock_guard lock(mutex_);
    if (!begin(Operation::Copy, error)) return std::nullopt;
    for (const auto& stored : internet_)
        if (matches(query, stored)) return stored;
    Error::report(error, keychainError(KeychainStatus::ItemNotFound));
    return std::nullopt;
}

bool MemoryKeychain::updateInternetPassword(const InternetPasswordQuery& query,
                                            const InternetPasswordChange& change, Error* error) {
    std::lock_guard lock(mutex_);
    if (!begin(Operation::Update, error)) return false;
    auto item = std::find_if(internet_.begin(), internet_.end(),
                             [&](const InternetPassword& stored) { return matches(query, stored); });
    if (item == internet_.end()) return Error::report(error, keychainError(KeychainStatus::ItemNotFound));
    // Fields change in place, the key fields included, and no duplicate check follows, unlike
    // updateGenericPassword.
    if (change.password) item->password = *change.password;
    if (change.server) item->server = *change.server;
    if (change.account) item->account = *change.account;
    if (change.path) item->path = *change.path;
    if (change.label) item->label = *change.label;
    if (change.port) item->port = *change.port;
    if (change.protocol) item->protocol = *change.protocol;
    return true;
}

bool MemoryKeychain::deleteInternetPassword(const InternetPasswordQuery& query, Error* error) {
    std::lock_guard lock(mutex_);
    if (!begin(Operation::Delete, error)) return false;
    auto item = std::find_if(internet_.begin(), internet_.end(),
                             [&](const InternetPassword& stored) { return matches(query, stored); });
    if (item == internet_.end()) return Error::report(error, keychainError(KeychainStatus::ItemNotFound));
    internet_.erase(item);
    return true;
}

// --- the keychain itself and the test controls ------------------------------

bool MemoryKeychain::lock(Error* error) {
    std::lock_guard lock(mutex_);
    if (!begin(Operation::Lock, error)) return false;
    // Lock and unlock are counted and can be made to fail like the other operations; repeating
    // either succeeds.
    locked_ = true;
    return true;
}

bool MemoryKeychain::unlock(Error* error) {
    std::lock_guard lock(mutex_);
    if (!begin(Operation::Unlock, error)) return false;
    locked_ = false;
    return true;
}

void MemoryKeychain::failOperation(Operation operation, std::int64_t status) {
    // Turns the raw status into an error and stores it through the Error overload.
    failOperation(operation, keychainError(status));
}

void MemoryKeychain::failOperation(Operation operation, Error error) {
    std::lock_guard lock(mutex_);
    // A later failure for the same operation replaces the earlier one.
    failures_[operation] = std::move(error);
}

void MemoryKeychain::clearFailures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
    // Also ends makeUnavailable; stored items, the lock state and call counts stay as they are.
    unavailable_ = false;
}

void MemoryKeychain::makeUnavailable() {
    std::lock_guard lock(mutex_);
    unavailable_ = true;
}

std::vector<GenericPassword> MemoryKeychain::genericPasswords() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so a test can inspect it while other threads keep using the keychain.
    return generic_;
}

std::vector<InternetPassword> MemoryKeychain::internetPasswords() const {
    std::lock_guard lock(mutex_);
    return internet_;
}

int MemoryKeychain::callCount(Operation operation) const {
    std::lock_guard lock(mutex_);
    auto found = calls_.find(operation);
    // An operation never called counts 0.
    return found == calls_.end() ? 0 : found->second;
}

int MemoryKeychain::totalCallCount() const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [operation, count] : calls_) total += count;
    return total;
}

bool MemoryKeychain::isLocked() const {
    std::lock_guard lock(mutex_);
    return locked_;
}

}  // namespace nuv
