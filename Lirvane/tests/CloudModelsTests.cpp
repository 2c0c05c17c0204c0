// The service's models, its error body and the status map, built from JSON
// snippets as the service sends them.
#include <gtest/gtest.h>

#include "Lirvane/Nuv API/NUVError.h"
#include "Lirvane/Nuv Responses/NUVCollection.h"
#include "Lirvane/Nuv Responses/NUVJsonValues.h"
#include "Lirvane/Nuv Responses/NUVResource.h"
#include "platform/FileIO.h"

namespace nuv {
namespace {

// Parses test text into JSON; nlohmann's parse throws on text that is not valid JSON.
nlohmann::json json(const char* text) { return nlohmann::json::parse(text); }

TEST(StatusMap, KeepsTheKnownStatusesAndMakesEveryOther500) {
    // Each pair maps a sent status to the expected enum value. Known statuses map to themselves,
    // including 302 and 304. Everything else becomes 500: 1xx, 0, negatives, 600, other 2xx codes,
    // 301, 307, 418 and 502.
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {200, 200}, {201, 201}, {202, 202}, {204, 204}, {302, 302}, {304, 304}, {400, 400},
        {401, 401}, {403, 403}, {404, 404}, {405, 405}, {409, 409}, {412, 412}, {429, 429},
        {500, 500}, {503, 503}, {203, 500}, {206, 500}, {418, 500}, {502, 500}, {100, 500},
        {199, 500}, {0, 500},   {-1, 500},  {600, 500}, {301, 500}, {307, 500},
    };
    for (auto [status, expected] : cases) {
        EXPECT_EQ(static_cast<std::int64_t>(getNuvHttpStatusEnumFromStatusCode(status)), expected)
            << status;
    }
}

TEST(ErrorBody, ReadsTypeStatusAndCode) {
    NUVError error(R"({"type":"error","status":404,"code":"trashed","message":"gone"})",
                   NUVHttpStatus::NotFound);
    ASSERT_TRUE(error.nuvErrorObject());
    EXPECT_EQ(error.nuvErrorObject()->type(), "error");
    EXPECT_EQ(error.nuvErrorObject()->status(), 404);
    EXPECT_EQ(error.nuvErrorObject()->code(), "trashed");
    // The description joins the raw response, the status code and the parsed object's fields with
    // " \n " between them.
    EXPECT_EQ(error.description(),
              "Response: {\"type\":\"error\",\"status\":404,\"code\":\"trashed\",\"message\":\"gone\"} \n"
              " StatusCode: 404 \n NuvErrorObject: Type: error \n Status: 404 \n Code: trashed");

    // A status sent as text holding a number reads as that number, and a null code reads as
    // absent.
    auto object = NUVErrorObject::initWithJsonDictionary(json(R"({"status":"409","code":null})"));
    ASSERT_TRUE(object);
    EXPECT_EQ(object->status(), 409) << "a text holding a number";
    EXPECT_FALSE(object->code());
    // A null JSON value builds no error object at all.
    EXPECT_FALSE(NUVErrorObject::initWithJsonDictionary(nullptr));
}

TEST(ErrorBody, ABodyThatIsNoJsonObjectGivesAnEmptyErrorObject) {
    // The bodies are an empty string, HTML, an array, a bare string, truncated JSON and a deeply
    // nested array. None is a JSON object, yet each still gives an error object with no code and
    // status 0, and the raw body is kept.
    for (const char* body : {"", "<html><body>Bad gateway</body></html>", "[1,2]", "\"text\"",
                             "{\"code\":", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
                             "[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"}) {
        NUVError error(std::string(body), NUVHttpStatus::InternalServerError);
        EXPECT_EQ(error.response(), body) << "the body stays";
        ASSERT_TRUE(error.nuvErrorObject()) << body;
        EXPECT_FALSE(error.nuvErrorObject()->code());
        EXPECT_EQ(error.nuvErrorObject()->status(), 0);
    }
    // These bytes are not valid UTF-8. The description prints only their count, 3, and the
    // object's fields print as "(null)" or 0.
    NUVError binary(std::string("\xff\xfe{"), NUVHttpStatus::BadRequest);
    EXPECT_EQ(binary.description(),
              "Response: (3 bytes, not a service error answer) \n StatusCode: 400 \n NuvErrorObject: Type: (null) \n "
              "Status: 0 \n Code: (null)");
    // With no body at all there is no error object, and the description says "(null)" for both.
    NUVError none(std::nullopt, NUVHttpStatus::InternalServerError);
    EXPECT_FALSE(none.nuvErrorObject());
    EXPECT_EQ(none.description(), "Response: (null) \n StatusCode: 500 \n NuvErrorObject: (null)");
}

TEST(ErrorBody, OnlyServiceErrorAnswersAreLoggedAndThoseBounded) {
    // An answer whose type is "error" is logged as it is.
    const std::string small = R"({"type":"error","status":404,"code":"trashed"})";
    EXPECT_EQ(loggableErrorBody(small), small);
    EXPECT_EQ(loggableErrorBody(std::nullopt), "(null)");
    // A PDF header, a JSON object of another type, an array or an empty string is replaced by its
    // size in bytes.
    for (const std::string& other : {std::string("%PDF-1.7 secret"), std::string(R"({"type":"file","id":"1"})"),
                                     std::string("[1]"), std::string()})
        EXPECT_EQ(loggableErrorBody(other), "(" + std::to_string(other.size()) + " bytes, not a service error answer)");
    // A long one is cut at a character boundary ("é" is two bytes).
    std::string message;
    while (message.size() < 3 * kLoggedErrorBodyLimit) message += "\xC3\xA9";
    const std::string large = R"({"type":"error","message":")" + message + "\"}";
    const std::string logged = loggableErrorBody(large);
    EXPECT_LE(logged.size(), kLoggedErrorBodyLimit + 32);
    EXPECT_TRUE(logged.ends_with("... (" + std::to_string(large.size()) + " bytes)")) << logged.substr(4000);
    EXPECT_TRUE(isValidUtf8(logged));
}

TEST(JsonReader, RefusesNestingPastTheLimitAndKeepsStringsOutOfTheCount) {
    // Sixty-four nested arrays parse, and one more level is refused. Brackets and braces inside a
    // string do not count toward the nesting.
    std::string deep(64, '[');
    deep += std::string(64, ']');
    EXPECT_TRUE(parseJson(deep));
    EXPECT_FALSE(parseJson("[" + deep + "]"));
    EXPECT_TRUE(parseJson(R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"{{{{"})"));
    std::string reason;
    // A failed parse fills in a reason when one is asked for.
    EXPECT_FALSE(parseJson("{", &reason));
    EXPECT_FALSE(reason.empty());
}

TEST(Models, AFileWithOnlyAnIdAndANullLock) {
    // A file with only an id and a null lock builds, and every other field reads as absent. The
    // description prints those fields as "(null)".
    auto file = NUVFile::initWithJsonDictionary(json(R"({"id":"12345","lock":null})"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->resourceId(), "12345");
    EXPECT_FALSE(file->lock());
    EXPECT_FALSE(file->sha1());
    EXPECT_FALSE(file->fileVersion());
    EXPECT_FALSE(file->parent());
    EXPECT_FALSE(file->ownedBy());
    EXPECT_FALSE(file->isAccessibleViaSharedLink());
    EXPECT_FALSE(file->canEditPermission());
    EXPECT_EQ(file->description(),
              "ResourceId: 12345 \n Name: (null) \n Parent: (null) \n OwnedBy: (null) \n Sha1: (null) \n "
              "Lock: (null) \n Code: (null)");
}

TEST(Models, AFullFileAnswer) {
    // Nested objects build their own models. The permission's number 1 and the shared-link flag's
    // text "true" are both read as booleans.
    auto file = NUVFile::initWithJsonDictionary(json(R"({
        "type":"file","id":"7","name":"Plan.docx","sha1":"85136c79cbf9fe36bb9d05d0639c70c265c18d37",
        "parent":{"type":"folder","id":"0","name":"All Files"},
        "owned_by":{"type":"user","id":"33","name":"Ann","login":"ann@nuv.example"},
        "lock":{"type":"lock","created_by":{"id":"44","name":"Bo","login":"bo@nuv.example"}},
        "file_version":{"type":"file_version","id":"991","sha1":"85136c79"},
        "is_accessible_via_shared_link":"true",
        "permissions":{"can_upload":1,"can_download":true}})"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->name(), "Plan.docx");
    EXPECT_EQ(file->sha1(), "85136c79cbf9fe36bb9d05d0639c70c265c18d37");
    ASSERT_TRUE(file->parent());
    EXPECT_EQ(file->parent()->resourceId(), "0");
    EXPECT_EQ(file->parent()->name(), "All Files");
    EXPECT_EQ(file->ownedBy()->login(), "ann@nuv.example");
    ASSERT_TRUE(file->lock() && file->lock()->createdBy());
    EXPECT_EQ(file->lock()->createdBy()->userId(), "44");
    EXPECT_EQ(file->fileVersion()->versionId(), "991");
    EXPECT_EQ(file->fileVersion()->type(), "file_version");
    EXPECT_TRUE(file->isAccessibleViaSharedLink()) << "a text read as a boolean";
    // canEditPermission is driven here by the can_upload field.
    EXPECT_TRUE(file->canEditPermission()) << "a number read as a boolean";
    EXPECT_EQ(file->lock()->description(), "CreatedBy: UserId: 44 \n Name: Bo \n Login: bo@nuv.example");
}

TEST(Models, ValuesAreReadWithThePlatformsConversions) {
    // Each case gives a JSON value and the expected edit permission and id. "YES" and 0.5 read as
    // true, while "no" and "0" read as false. An id given as a number or boolean is read as text:
    // 12 gives "12", true gives "1" and 1.5 gives "1.5".
    struct Case {
        const char* json;
        bool canEdit;
        std::optional<std::string> id;
    } cases[] = {
        {R"({"permissions":{}})", false, std::nullopt},
        {R"({"permissions":null})", false, std::nullopt},
        {R"({"permissions":{"can_upload":null}})", false, std::nullopt},
        {R"({"permissions":{"can_upload":"YES"},"id":12})", true, "12"},     // number read as text
        {R"({"permissions":{"can_upload":"no"},"id":true})", false, "1"},
        {R"({"permissions":{"can_upload":0.5},"id":1.5})", true, "1.5"},
        {R"({"permissions":{"can_upload":"0"}})", false, std::nullopt},
        // Kinds with no reading count as absent.
        {R"({"permissions":"all","id":{"a":1}})", false, std::nullopt},
        {R"({"permissions":[true],"id":["7"]})", false, std::nullopt},
        {R"({"permissions":{"can_upload":[1]}})", false, std::nullopt},
    };
    for (const Case& c : cases) {
        auto resource = NUVResource::initWithJsonDictionary(json(c.json));
        ASSERT_TRUE(resource) << c.json;
        EXPECT_EQ(resource->canEditPermission(), c.canEdit) << c.json;
        EXPECT_EQ(resource->resourceId(), c.id) << c.json;
    }
}

// The size bounds what a download may write, so only a whole number of
// bytes counts as one; anything else is no size.
TEST(Models, AFilesSizeIsAWholeNumberOfBytesOrNothing) {
    // Whole numbers from 0 to the largest 64-bit unsigned value count, and so does 4e1, which
    // equals 40. Negatives, fractions, values out of range, text, booleans and arrays give no
    // size.
    const struct {
        const char* json;
        std::optional<std::uint64_t> size;
    } cases[] = {
        {R"({"size":40})", 40},
        {R"({"size":0})", 0},
        {R"({"size":18446744073709551615})", 18446744073709551615u},
        {R"({"size":4e1})", 40},
        {R"({})", std::nullopt},
        {R"({"size":null})", std::nullopt},
        {R"({"size":-1})", std::nullopt},
        {R"({"size":40.5})", std::nullopt},
        {R"({"size":1e300})", std::nullopt},
        {R"({"size":"40"})", std::nullopt},
        {R"({"size":true})", std::nullopt},
        {R"({"size":[40]})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto file = NUVFile::initWithJsonDictionary(json(c.json));
        ASSERT_TRUE(file) << c.json;
        EXPECT_EQ(file->size(), c.size) << c.json;
    }
}

TEST(Models, NestedValuesOfAnotherKindGiveNothing) {
    // Nested fields of the wrong kind read as absent without failing the whole file.
    auto file = NUVFile::initWithJsonDictionary(json(
        R"({"parent":"0","owned_by":null,"lock":true,"file_version":[1],"is_accessible_via_shared_link":{}})"));
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->parent());
    EXPECT_FALSE(file->ownedBy());
    EXPECT_FALSE(file->lock());
    EXPECT_FALSE(file->fileVersion());
    EXPECT_FALSE(file->isAccessibleViaSharedLink());
    auto lock = NUVResourceLock::initWithJsonDictionary(json(R"({"created_by":"44"})"));
    ASSERT_TRUE(lock);
    EXPECT_FALSE(lock->createdBy());
}

TEST(Models, NothingForAMissingOrNullDictionary) {
    // A null value, a default-constructed JSON value, a string or an array builds no model.
    EXPECT_FALSE(NUVFile::initWithJsonDictionary(nullptr));
    EXPECT_FALSE(NUVUser::initWithJsonDictionary(nlohmann::json()));
    EXPECT_FALSE(NUVCollaboration::initWithJsonDictionary(json("\"id\"")));
    EXPECT_FALSE(NUVCollection::initWithJsonDictionary<NUVCollaboration>(nullptr));
    EXPECT_FALSE(NUVPreflightCheck::initWithJsonDictionary(json("[]")));
}

TEST(Models, CollectionsKeepTheEntriesThatBuild) {
    // The entries that are null or a string do not build, so four entries leave two, and
    // total_count given as text reads as 3.
    auto collaborations = NUVCollection::initWithJsonDictionary<NUVCollaboration>(
        json(R"({"total_count":"3","entries":[{"id":"c1"},null,{"id":"c2"},"c3"]})"));
    ASSERT_TRUE(collaborations && collaborations->entries());
    EXPECT_EQ(collaborations->totalCount(), 3);
    ASSERT_EQ(collaborations->entries()->size(), 2u);
    EXPECT_EQ(collaborations->entry<NUVCollaboration>(0)->collabId(), "c1");
    EXPECT_EQ(collaborations->entry<NUVCollaboration>(1)->collabId(), "c2");
    // Asking for an entry as the wrong model type, or at an index past the end, gives nothing.
    EXPECT_FALSE(collaborations->entry<NUVFile>(0));
    EXPECT_FALSE(collaborations->entry<NUVCollaboration>(2));

    auto files = NUVCollection::initWithJsonDictionary<NUVFile>(
        json(R"({"total_count":1,"entries":[{"id":"9","sha1":"ab"}]})"));
    ASSERT_TRUE(files);
    EXPECT_EQ(files->entry<NUVFile>(0)->sha1(), "ab");

    struct Case {
        const char* json;
        std::optional<std::size_t> entries;
        std::int64_t total;
    } cases[] = {
        {R"({"entries":"c1"})", std::nullopt, 0},
        {R"({"entries":null,"total_count":null})", std::nullopt, 0},
        {R"({"entries":{}})", std::nullopt, 0},
        {R"({"entries":[],"total_count":4.9})", 0, 4},
        {R"({"total_count":1e300})", std::nullopt, INT64_MAX},
        {R"({"total_count":18446744073709551615})", std::nullopt, INT64_MAX},
        {R"({"total_count":-2})", std::nullopt, -2},
        {R"({"total_count":"  12abc"})", std::nullopt, 12},
    };
    for (const Case& c : cases) {
        auto collection = NUVCollection::initWithJsonDictionary<NUVCollaboration>(json(c.json));
        ASSERT_TRUE(collection) << c.json;
        EXPECT_EQ(collection->totalCount(), c.total) << c.json;
        EXPECT_EQ(collection->entries().has_value(), c.entries.has_value()) << c.json;
        if (c.entries && collection->entries()) {
            EXPECT_EQ(collection->entries()->size(), *c.entries);
        }
    }
}

TEST(Models, ACollectionOfAClassThatIsNoCollectionItemIsEmpty) {
    // NUVUser is not a collection item type, so its entries are present but empty even though one
    // entry has an id.
    auto users = NUVCollection::initWithJsonDictionary<NUVUser>(json(R"({"entries":[{"id":"1"}]})"));
    ASSERT_TRUE(users && users->entries());
    EXPECT_TRUE(users->entries()->empty());
}

TEST(Models, OptInStatusAndPreflightCheck) {
    auto status = NUVCollabOptInStatus::initWithJsonDictionary(
        json(R"({"is_user_opted_in":true,"user_opt_url":"https://app.nuv.example/opt"})"));
    ASSERT_TRUE(status);
    // The owner opt-in flag is missing from the answer, so it reads as false, and the description
    // prints the two flags as 0 and 1.
    EXPECT_TRUE(status->userOptInStatus());
    EXPECT_FALSE(status->ownerOptInStatus());
    EXPECT_EQ(status->description(),
              "OwnerOptInStatus: 0 \n UserOptInStatus: 1 \n UserOptURL: https://app.nuv.example/opt");

    // A null upload_token does not stop the check from building.
    auto check = NUVPreflightCheck::initWithJsonDictionary(
        json(R"({"upload_url":"https://upload.nuv.example/api/2.0/files/7/content","upload_token":null})"));
    ASSERT_TRUE(check);
    EXPECT_EQ(check->uploadUrl(), "https://upload.nuv.example/api/2.0/files/7/content");
    EXPECT_EQ(check->description(), "Upload URL: https://upload.nuv.example/api/2.0/files/7/content");
    EXPECT_EQ(NUVFileVersion::initWithJsonDictionary(json(R"({"id":"3","type":"file_version"})"))->description(),
              "Type: file_version \n VersionId: 3 \n Sha1: (null)");
}

TEST(Models, ResponseHoldsItsModel) {
    auto user = NUVUser::initWithJsonDictionary(json(R"({"id":"5","name":"Ann","login":"ann"})"));
    NUVResponse response(user, NUVHttpStatus::OK);
    // The response's description nests its model's description and then adds the status.
    EXPECT_EQ(response.description(), "ResponseObject: UserId: 5 \n Name: Ann \n Login: ann \n Status: 200");
}

}  // namespace
}  // namespace nuv
