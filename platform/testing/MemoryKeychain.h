#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Keychain.h"

namespace nuv {

// A keychain in memory for tests. Each kind of operation can be told to fail
// with an error of one's choosing, and every call is counted.
class MemoryKeychain final : public Keychain {
public:
    enum class Operation { Add, Copy, Update, Delete, Lock, Unlock };

    bool addGenericPassword(const GenericPassword& item, Error* error = nullptr) override;
    std::optional<GenericPassword> copyGenericPassword(const GenericPasswordQuery& query,
                                                       Error* error = nullptr) override;
    bool updateGenericPassword(const GenericPasswordQuery& query, const GenericPasswordChange& change,
                               Error* error = nullptr) override;
    bool deleteGenericPassword(const GenericPasswordQuery& query, Error* error = nullptr) override;
    std::optional<int> deleteGenericPasswords(const std::string& service, const std::string& accessGroup,
                                              Error* error = nullptr) override;

    bool addInternetPassword(const InternetPassword& item, Error* error = nullptr) override;
    std::optional<InternetPassword> copyInternetPassword(const InternetPasswordQuery& query,
                                                         Error* error = nullptr) override;
    bool updateInternetPassword(const InternetPasswordQuery& query,
                                const InternetPasswordChange& change,
                                Error* error = nullptr) override;
    bool deleteInternetPassword(const InternetPasswordQuery& query, Error* error = nullptr) override;

    bool lock(Error* error = nullptr) override;
    bool unlock(Error* error = nullptr) override;

    // Until cleared, every call of that operation fails with `error` and
    // changes nothing.
    void failOperation(Operation operation, std::int64_t status);
    void failOperation(Operation operation, Error error);
    void clearFailures();
    // Every operation fails as when no keychain service answers.
    void makeUnavailable();

    // What is stored, in the order of adding.
    std::vector<GenericPassword> genericPasswords() const;
    std::vector<InternetPassword> internetPasswords() const;
    // How often each operation was called, failed calls included.
    int callCount(Operation operation) const;
    int totalCallCount() const;
    bool isLocked() const;

private:
    bool begin(Operation operation, Error* error);
    static bool matches(const InternetPasswordQuery& query, const InternetPassword& item);

    mutable std::mutex mutex_;
    std::vector<GenericPassword> generic_;
    std::vector<InternetPassword> internet_;
    std::map<Operation, Error> failures_;
    std::map<Operation, int> calls_;
    bool unavailable_ = false;
    bool locked_ = false;
};

}  // namespace nuv
