#pragma once

// A page of items, a collaboration, a collaboration opt-in status and the
// answer of an upload preflight check.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "Lirvane/Nuv Responses/NUVModel.h"

namespace nuv {

class NUVCollaboration : public NUVModel, public NUVObject {
public:
    static std::shared_ptr<NUVCollaboration> initWithJsonDictionary(const nlohmann::json& dictionary);
    const std::optional<std::string>& collabId() const { return collabId_; }
    std::string description() const override;

private:
    std::optional<std::string> collabId_;
};

class NUVCollabOptInStatus : public NUVModel {
public:
    static std::shared_ptr<NUVCollabOptInStatus> initWithJsonDictionary(
        const nlohmann::json& dictionary);
    bool ownerOptInStatus() const { return ownerOptInStatus_; }
    bool userOptInStatus() const { return userOptInStatus_; }
    const std::optional<std::string>& userOptURL() const { return userOptURL_; }
    std::string description() const override;

private:
    bool ownerOptInStatus_ = false;
    bool userOptInStatus_ = false;
    std::optional<std::string> userOptURL_;
};

class NUVPreflightCheck : public NUVModel {
public:
    static std::shared_ptr<NUVPreflightCheck> initWithJsonDictionary(const nlohmann::json& dictionary);
    // Where the upload goes.
    const std::optional<std::string>& uploadUrl() const { return uploadUrl_; }
    std::string description() const override;

private:
    std::optional<std::string> uploadUrl_;
};

// A page of items of one model class.
class NUVCollection : public NUVModel {
public:
    // initWithJsonDictionary:itemClass: with the item class as the template
    // argument. Entries are built only for classes marked NUVObject; for any
    // other class `entries` is empty.
    template <class ItemClass>
    static std::shared_ptr<NUVCollection> initWithJsonDictionary(const nlohmann::json& dictionary) {
        if constexpr (std::is_base_of_v<NUVObject, ItemClass>) {
            return build(dictionary, [](const nlohmann::json& item) -> std::shared_ptr<const NUVModel> {
                return ItemClass::initWithJsonDictionary(item);
            });
        } else {
            return build(dictionary, nullptr);
        }
    }

    std::int64_t totalCount() const { return totalCount_; }
    // Nothing when the answer's "entries" is missing, null or not an array.
    const std::optional<std::vector<std::shared_ptr<const NUVModel>>>& entries() const {
        return entries_;
    }
    // Entry `index` as `Model`; null when out of range or of another class.
    template <class Model>
    std::shared_ptr<const Model> entry(std::size_t index) const {
        if (!entries_ || index >= entries_->size()) return nullptr;
        return std::dynamic_pointer_cast<const Model>((*entries_)[index]);
    }
    std::string description() const override;

private:
    using ItemBuilder = std::shared_ptr<const NUVModel> (*)(const nlohmann::json&);
    static std::shared_ptr<NUVCollection> build(const nlohmann::json& dictionary, ItemBuilder builder);

    std::int64_t totalCount_ = 0;
    std::optional<std::vector<std::shared_ptr<const NUVModel>>> entries_;
};

}  // namespace nuv
