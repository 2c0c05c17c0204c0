#pragma once

// The file-manager extension's domain code against the local stand-in of the
// cloud service: the workflow fixture, with the cloud client's services and
// token manager handed to the workflow objects the extension makes.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "Lirvane/WorkflowRecord.h"
#include "Lirvane/Nuv Responses/NUVCollection.h"
#include "Lirvane/tests/WorkflowFixture.h"
#include "TessaroFinderSyncExtension/NuvProxy.h"

namespace nuv::testing {

class ExtensionTest : public WorkflowTest {
protected:
    void TearDown() override {
        if (proxy_) proxy_->waitForRevisionChecks();
        proxy_.reset();
        WorkflowTest::TearDown();
    }

    EditingServices extensionEditing() {
        EditingServices s = editing();
        s.cloudServices = services();
        s.authentication = &auth;
        return s;
    }
    std::shared_ptr<NUVRemoteFileOperations> extensionOperations() {
        return std::make_shared<NUVRemoteFileOperations>(extensionEditing());
    }
    NuvProxy& proxy() {
        if (!proxy_) proxy_ = NuvProxy::make({extensionEditing(), &auth, "test.extension"});
        return *proxy_;
    }
    std::shared_ptr<NuvProxy> sharedProxy() {
        proxy();
        return proxy_;
    }

    // The working copy's path for a name.
    std::filesystem::path copyPath(const std::string& id, const std::string& name) {
        return *ops.fileDocumentPathByName(name, id);
    }
    static std::string sha1(const std::string& content) { return Encryption::calculateSHA1ofData(content); }

    // The record as a download of `content` under `name` leaves it.
    void recordAs(const std::string& id, const std::string& name, const std::string& content) {
        ops.saveControl(id, kFileNameControlFieldName, plist::Value(name));
        ops.saveControl(id, kSHA1ControlFieldName, plist::Value(sha1(content)));
    }
    // The control fields the proxy's file information needs.
    void recordSharing(const std::string& id, const std::string& sharedLink = "") {
        ops.saveControl(id, kOwnerIdControlFieldName, plist::Value(std::string("owner-1")));
        ops.saveControl(id, kOwnerNameControlFieldName, plist::Value(std::string("Ann Lee")));
        ops.saveControl(id, kUserIdControlFieldName, plist::Value(std::string("user-1")));
        ops.saveControl(id, kSharedLinkControlFieldName, plist::Value(sharedLink));
    }

    // The SHA-1 filter: its one entry, the empty text or a date.
    struct Filter {
        std::string sha1;
        std::optional<plist::Date> date;  // nothing: the empty text
    };
    std::optional<Filter> filter(const std::string& id) {
        auto value = ops.readControl(id, kSha1FilterDictControlFieldName);
        if (!value || !value->dictionary() || value->dictionary()->size() != 1) return std::nullopt;
        const auto& [key, entry] = *value->dictionary()->begin();
        if (entry.date()) return Filter{key, *entry.date()};
        if (entry.string() && entry.string()->empty()) return Filter{key, std::nullopt};
        return std::nullopt;
    }

    std::size_t contentRequests() {
        std::size_t n = 0;
        for (const auto& r : cloud->requests()) n += r.endpoint == "content" && r.method == "GET";
        return n;
    }

    // Notices posted since the last mark.
    void markNotices() { noticeMark_ = posted->posted().size(); }
    std::vector<RecordingUserNotificationPresenter::Posted> notices() {
        auto all = posted->posted();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(noticeMark_, all.size())), all.end()};
    }
    std::vector<std::string> noticeTitles() {
        std::vector<std::string> titles;
        for (const auto& p : notices()) titles.push_back(p.title);
        return titles;
    }

    // Waits (generously) for `condition`.
    template <class Condition>
    static bool eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return condition();
    }

    std::shared_ptr<NuvProxy> proxy_;
    std::size_t noticeMark_ = 0;
};

// One answer of an asynchronous operation, waited for from the test's thread.
template <class T>
class Answer {
public:
    void set(T value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
        changed_.notify_all();
    }
    std::optional<T> wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [this] { return !values_.empty(); })) return std::nullopt;
        return values_.front();
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return values_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> values_;
};

}  // namespace nuv::testing
