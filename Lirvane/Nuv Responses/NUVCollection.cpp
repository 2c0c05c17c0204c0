/*
 * Builds the collaboration, opt-in status, preflight-check and page models from parsed service
 * answers, with one log text for each. Every initialiser returns null for anything but a JSON
 * object. Missing keys become absent optionals, false or 0 through the NUVJsonValues readers. The
 * page's build gets its item builder from the header's template and keeps only the entries that
 * builder accepts, so the entries can number fewer than totalCount.
 */
#include "Lirvane/Nuv Responses/NUVCollection.h"

#include <fmt/format.h>

#include "Lirvane/Nuv Responses/NUVJsonValues.h"

namespace nuv {

std::shared_ptr<NUVCollaboration> NUVCollaboration::initWithJsonDictionary(
    const nlohmann::json& dictionary) {
    // A non-object answer (array, text, null) gives null rather than an empty model, so a caller
    // can tell "no answer" from "an answer without id".
    if (!dictionary.is_object()) return nullptr;
    auto collaboration = std::make_shared<NUVCollaboration>();
    collaboration->collabId_ = jsonText(dictionary, "id");
    return collaboration;
}

std::string NUVCollaboration::description() const {
    return fmt::format("collabId: {}", describe(collabId_));
}

std::shared_ptr<NUVCollabOptInStatus> NUVCollabOptInStatus::initWithJsonDictionary(
    const nlohmann::json& dictionary) {
    if (!dictionary.is_object()) return nullptr;
    auto status = std::make_shared<NUVCollabOptInStatus>();
    // jsonBool gives false for a missing or null key, so an absent flag reads as not opted in.
    status->ownerOptInStatus_ = jsonBool(dictionary, "is_owner_opted_in");
    status->userOptInStatus_ = jsonBool(dictionary, "is_user_opted_in");
    status->userOptURL_ = jsonText(dictionary, "user_opt_url");
    return status;
}

std::string NUVCollabOptInStatus::description() const {
    // Each boolean prints as 1 or 0.
    return fmt::format("OwnerOptInStatus: {} \n UserOptInStatus: {} \n UserOptURL: {}",
                       ownerOptInStatus_ ? 1 : 0, userOptInStatus_ ? 1 : 0, describe(userOptURL_));
}

std::shared_ptr<NUVPreflightCheck> NUVPreflightCheck::initWithJsonDictionary(
    const nlohmann::json& dictionary) {
    if (!dictionary.is_object()) return nullptr;
    auto check = std::make_shared<NUVPreflightCheck>();
    check->uploadUrl_ = jsonText(dictionary, "upload_url");
    return check;
}

std::string NUVPreflightCheck::description() const {
    return fmt::format("Upload URL: {}", describe(uploadUrl_));
}

std::shared_ptr<NUVCollection> NUVCollection::build(const nlohmann::json& dictionary,
                                                    ItemBuilder builder) {
    if (!dictionary.is_object()) return nullptr;
    auto collection = std::make_shared<NUVCollection>();
    // Taken from the service as given and never checked against the entries built; a missing key
    // gives 0.
    collection->totalCount_ = jsonInteger(dictionary, "total_count");
    auto entries = dictionary.find("entries");
    if (entries != dictionary.end() && entries->is_array()) {
        // The vector is created before the builder is checked, so a collection of a class not
        // marked NUVObject has an empty list, not nothing.
        collection->entries_.emplace();
        if (builder) {
            for (const nlohmann::json& item : *entries) {
                // An entry the item class rejects (for example the 5 in [{…}, 5, {…}]) is dropped,
                // giving 2 entries, so entry indices can differ from positions in the answer's
                // array.
                if (auto model = builder(item)) collection->entries_->push_back(std::move(model));
            }
        }
    }
    return collection;
}

std::string NUVCollection::description() const {
    // Only the number of entries is written, not their descriptions.
    return fmt::format("TotalCount: {} \n Entries: {}", totalCount_,
                       entries_ ? std::to_string(entries_->size()) : std::string("(null)"));
}

}  // namespace nuv
