/*
 * Builds the user, file version, lock, resource and file models. Each initialiser returns null for
 * a non-object and reads its keys with the NUVJsonValues readers, so missing or null keys give
 * absent optionals, false, or null nested models. Nested objects (parent, owner, lock creator,
 * file version) go through the nested helper and their own class's initialiser, so a chain of
 * parents is built recursively as deep as the answer nests. NUVFile first fills the shared fields
 * through readResource, then adds its own.
 */
#include "Lirvane/Nuv Responses/NUVResource.h"

#include <fmt/format.h>

#include "Lirvane/Nuv Responses/NUVJsonValues.h"

namespace nuv {
namespace {

bool isDictionary(const nlohmann::json& value) { return value.is_object(); }

// A nested model, built by its own initialiser when the value is an object.
template <class Model>
std::shared_ptr<const Model> nested(const nlohmann::json& dictionary, std::string_view key) {
    // jsonObject gives null for a missing key, a JSON null or a non-object, so "parent": "123"
    // leaves no parent rather than failing.
    const nlohmann::json* value = jsonObject(dictionary, key);
    return value ? Model::initWithJsonDictionary(*value) : nullptr;
}

bool canUpload(const nlohmann::json& dictionary) {
    const nlohmann::json* permissions = jsonObject(dictionary, "permissions");
    // False when "permissions" is absent or not an object, or lacks "can_upload"; a text such as
    // "true" counts as true through the text-to-boolean conversion.
    return permissions && jsonBool(*permissions, "can_upload");
}

}  // namespace

std::shared_ptr<NUVUser> NUVUser::initWithJsonDictionary(const nlohmann::json& dictionary) {
    if (!isDictionary(dictionary)) return nullptr;
    auto user = std::make_shared<NUVUser>();
    // Ids are read as text, so a numeric id 42 becomes "42".
    user->userId_ = jsonText(dictionary, "id");
    user->name_ = jsonText(dictionary, "name");
    user->login_ = jsonText(dictionary, "login");
    return user;
}

std::string NUVUser::description() const {
    return fmt::format("UserId: {} \n Name: {} \n Login: {}", describe(userId_), describe(name_),
                       describe(login_));
}

std::shared_ptr<NUVFileVersion> NUVFileVersion::initWithJsonDictionary(const nlohmann::json& dictionary) {
    if (!isDictionary(dictionary)) return nullptr;
    auto version = std::make_shared<NUVFileVersion>();
    version->versionId_ = jsonText(dictionary, "id");
    version->type_ = jsonText(dictionary, "type");
    version->sha1_ = jsonText(dictionary, "sha1");
    return version;
}

std::string NUVFileVersion::description() const {
    return fmt::format("Type: {} \n VersionId: {} \n Sha1: {}", describe(type_), describe(versionId_),
                       describe(sha1_));
}

std::shared_ptr<NUVResourceLock> NUVResourceLock::initWithJsonDictionary(
    const nlohmann::json& dictionary) {
    if (!isDictionary(dictionary)) return nullptr;
    auto lock = std::make_shared<NUVResourceLock>();
    // A lock without a "created_by" object has no creator, and its description writes "(null)".
    lock->createdBy_ = nested<NUVUser>(dictionary, "created_by");
    return lock;
}

std::string NUVResourceLock::description() const {
    return fmt::format("CreatedBy: {}", describe(createdBy_));
}

// Shared by NUVResource and NUVFile so both fill the base fields the same way; it is protected, so
// only these initialisers call it.
void NUVResource::readResource(const nlohmann::json& dictionary) {
    resourceId_ = jsonText(dictionary, "id");
    name_ = jsonText(dictionary, "name");
    // The parent is always built as a plain NUVResource, even when its answer carries file keys,
    // so casting it to NUVFile gives null.
    parent_ = nested<NUVResource>(dictionary, "parent");
    ownedBy_ = nested<NUVUser>(dictionary, "owned_by");
    isAccessibleViaSharedLink_ = jsonBool(dictionary, "is_accessible_via_shared_link");
    // Reflects only permissions.can_upload; no other permission key is read.
    canEditPermission_ = canUpload(dictionary);
}

std::shared_ptr<NUVResource> NUVResource::initWithJsonDictionary(const nlohmann::json& dictionary) {
    if (!isDictionary(dictionary)) return nullptr;
    auto resource = std::make_shared<NUVResource>();
    resource->readResource(dictionary);
    return resource;
}

std::string NUVResource::description() const {
    // A parent's description includes its own parent, so the text grows with the depth of the
    // chain.
    return fmt::format("ResourceId: {} \n Name: {} \n Parent: {} \n OwnedBy: {}", describe(resourceId_),
                       describe(name_), describe(parent_), describe(ownedBy_));
}

std::shared_ptr<NUVFile> NUVFile::initWithJsonDictionary(const nlohmann::json& dictionary) {
    if (!isDictionary(dictionary)) return nullptr;
    auto file = std::make_shared<NUVFile>();
    file->readResource(dictionary);
    file->sha1_ = jsonText(dictionary, "sha1");
    // "size": 12.5, -1 or "12" gives nothing, while 4e1 gives 40.
    file->size_ = jsonByteCount(dictionary, "size");
    file->lock_ = nested<NUVResourceLock>(dictionary, "lock");
    file->fileVersion_ = nested<NUVFileVersion>(dictionary, "file_version");
    return file;
}

std::string NUVFile::description() const {
    // Starts with the resource's fields, so parent and owner descriptions come first, then the
    // file's own.
    return fmt::format("{} \n Sha1: {} \n Lock: {} \n Code: {}", NUVResource::description(),
                       describe(sha1_), describe(lock_), describe(fileVersion_));
}

}  // namespace nuv
