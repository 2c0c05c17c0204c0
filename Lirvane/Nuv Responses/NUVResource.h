#pragma once

// The service's items: a resource (file or folder), a file, its version, a
// user and a lock. Each is made by its initWithJsonDictionary from a parsed
// answer and gives nothing when that is missing, null or not an object.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Lirvane/Nuv Responses/NUVModel.h"

namespace nuv {

class NUVUser : public NUVModel {
public:
    static std::shared_ptr<NUVUser> initWithJsonDictionary(const nlohmann::json& dictionary);
    const std::optional<std::string>& userId() const { return userId_; }
    const std::optional<std::string>& name() const { return name_; }
    const std::optional<std::string>& login() const { return login_; }
    std::string description() const override;

private:
    std::optional<std::string> userId_, name_, login_;
};

class NUVFileVersion : public NUVModel {
public:
    static std::shared_ptr<NUVFileVersion> initWithJsonDictionary(const nlohmann::json& dictionary);
    const std::optional<std::string>& versionId() const { return versionId_; }
    const std::optional<std::string>& type() const { return type_; }
    const std::optional<std::string>& sha1() const { return sha1_; }
    std::string description() const override;

private:
    std::optional<std::string> versionId_, type_, sha1_;
};

class NUVResourceLock : public NUVModel {
public:
    static std::shared_ptr<NUVResourceLock> initWithJsonDictionary(const nlohmann::json& dictionary);
    // The user who holds the lock.
    const std::shared_ptr<const NUVUser>& createdBy() const { return createdBy_; }
    std::string description() const override;

private:
    std::shared_ptr<const NUVUser> createdBy_;
};

class NUVResource : public NUVModel, public NUVObject {
public:
    static std::shared_ptr<NUVResource> initWithJsonDictionary(const nlohmann::json& dictionary);
    const std::optional<std::string>& resourceId() const { return resourceId_; }
    const std::optional<std::string>& name() const { return name_; }
    const std::shared_ptr<const NUVResource>& parent() const { return parent_; }
    const std::shared_ptr<const NUVUser>& ownedBy() const { return ownedBy_; }
    bool isAccessibleViaSharedLink() const { return isAccessibleViaSharedLink_; }
    // The service's upload permission ("permissions" / "can_upload").
    bool canEditPermission() const { return canEditPermission_; }
    std::string description() const override;

protected:
    void readResource(const nlohmann::json& dictionary);

private:
    std::optional<std::string> resourceId_, name_;
    std::shared_ptr<const NUVResource> parent_;
    std::shared_ptr<const NUVUser> ownedBy_;
    bool isAccessibleViaSharedLink_ = false;
    bool canEditPermission_ = false;
};

class NUVFile : public NUVResource {
public:
    static std::shared_ptr<NUVFile> initWithJsonDictionary(const nlohmann::json& dictionary);
    // The SHA-1 of the current content as the service gives it.
    const std::optional<std::string>& sha1() const { return sha1_; }
    // The current content's length in bytes; nothing when the answer gives
    // no whole number for it. No download of the file writes more.
    const std::optional<std::uint64_t>& size() const { return size_; }
    // Nothing when the file is not locked.
    const std::shared_ptr<const NUVResourceLock>& lock() const { return lock_; }
    const std::shared_ptr<const NUVFileVersion>& fileVersion() const { return fileVersion_; }
    std::string description() const override;

private:
    std::optional<std::string> sha1_;
    std::optional<std::uint64_t> size_;
    std::shared_ptr<const NUVResourceLock> lock_;
    std::shared_ptr<const NUVFileVersion> fileVersion_;
};

}  // namespace nuv
