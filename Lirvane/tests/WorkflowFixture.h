#pragma once

// The editing workflow against the local stand-in of the cloud service: the
// cloud client's fixture plus recording alerts, manual file-system events, a
// recording opener, captured metrics and a save-watcher table of its own.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <mutex>
#include <thread>

#include "Lirvane/ControlFields.h"
#include "Lirvane/Denylist.h"
#include "Lirvane/DirectoryWatcher.h"
#include "Lirvane/EditingServices.h"
#include "Lirvane/NUVFileManager.h"
#include "Lirvane/NUVRemoteFileOperations.h"
#include "Lirvane/Nuv API/NUVEditApi.h"
#include "Lirvane/Shell/NUVAlertMessages.h"
#include "Lirvane/tests/CloudCallsFixture.h"
#include "Lirvane/tests/DocumentFolders.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "common/NuvToolsMetrics/testing/CapturingMetricsWrapper.h"
#include "logging/Encryption.h"
#include "platform/testing/ManualFileSystemEvents.h"

namespace nuv::testing {

// The workflow's HTTP client, recording how many body bytes each successful
// answer streamed to a sink (a content download) handed over.
class SinkRecordingHttpClient final : public HttpClient {
public:
    explicit SinkRecordingHttpClient(std::shared_ptr<HttpClient> inner) : inner_(std::move(inner)) {}
    HttpOutcome perform(const HttpRequest& request, HttpResponse& response, const HttpTransfer& transfer,
                        Error* error) override {
        const HttpOutcome outcome = inner_->perform(request, response, transfer, error);
        if (transfer.bodySink && response.status >= 200 && response.status < 300) {
            std::lock_guard lock(mutex_);
            streamed_.push_back(response.downloadedLength);
        }
        return outcome;
    }
    // The bytes each streamed answer handed to its sink, in order.
    std::vector<std::int64_t> streamed() const {
        std::lock_guard lock(mutex_);
        return streamed_;
    }

private:
    std::shared_ptr<HttpClient> inner_;
    mutable std::mutex mutex_;
    std::vector<std::int64_t> streamed_;
};

class WorkflowTest : public CloudCallsTest {
protected:
    using Shown = RecordingAlertPresenter::Shown;

    void SetUp() override {
        CloudCallsTest::SetUp();
        NuvToolsMetricsImpl::setMetricsWrapper(metrics);
    }
    void TearDown() override {
        DirectoryWatcher::waitForEventThreads();
        watchers.removeAllWatchers();
        NuvToolsMetricsImpl::setMetricsWrapper(nullptr);
        CloudCallsTest::TearDown();
    }

    EditingServices editing() {
        EditingServices s;
        s.localFileOps = &ops;
        s.userNotifications = &notifications;
        s.alertMessages = &alertMessages;
        s.fileManager = &fileManager;
        s.directoryWatchers = &watchers;
        s.processingFiles = &processing;
        s.eventStreams = streams;
        // Saves are taken at once; the tests of saves written in parts ask for the real rule.
        s.saveQuiet = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
        s.makeEditApi = [this] {
            auto api = std::make_shared<NUVV2Api>(services(), &auth);
            api->setRetryDelay(std::chrono::milliseconds(10));
            api->setConnectivityDelays(std::chrono::milliseconds(10), std::chrono::milliseconds(10));
            return std::make_shared<NUVEditApi>(api, ops);
        };
        s.launchFile = [this](const std::filesystem::path& path) {
            std::lock_guard lock(mutex);
            opened.push_back(path);
        };
        s.isRefusedFileName = [](const std::string& name) {  // by the extension, as the name spells it
            std::string upper = fileNameExtension(name);
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return upper == "EXE" || upper == "APP";
        };
        return s;
    }

    std::shared_ptr<NUVRemoteFileOperations> operations() {
        return std::make_shared<NUVRemoteFileOperations>(editing());
    }

    // A file on the service whose working copy, record and tokens look as
    // after a download of it: the request's token scope recorded.
    std::string downloaded(const std::string& name, const std::string& content, const std::string& scope = "folder") {
        const std::string id = fileWithTokens(name, content);
        removeDocumentFolderByFileId(ops, id);
        ops.saveControl(id, kTokenScopeControlFieldName, plist::Value(scope));
        ops.saveControl(id, kSharedLinkControlFieldName, plist::Value(std::string()));
        auto op = operations();
        op->downloadFileForFileID(id);
        return id;
    }

    // As a process killed just after its download took the working copy's
    // place leaves it: `content` in place, noted as the staged download, and
    // the earlier working copy under the staging file's hidden name.
    std::filesystem::path leaveDownloadInPlaceAsAKilledProcessWould(const std::string& id, const std::string& content) {
        const auto path = workingCopy(id);
        std::filesystem::rename(path, path.parent_path() / ("." + path.filename().string() + ".tmp-0123456789ab"));
        std::ofstream(path, std::ios::binary) << content;
        ops.saveControl(id, kStagedSha1ControlFieldName, plist::Value(Encryption::calculateSHA1ofData(content)));
        return path;
    }

    // Writes new content into the working copy, dated `ahead` after now.
    void save(const std::string& id, const std::string& content,
              std::chrono::seconds ahead = std::chrono::seconds(5)) {
        const auto path = workingCopy(id);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() + ahead);
    }
    // The working copy the record names; a record without a usable name fails
    // the test (the path then names nothing).
    std::filesystem::path workingCopy(const std::string& id) {
        const std::string name = recordField(id, kFileNameControlFieldName);
        const auto path = name.empty() ? std::nullopt : ops.fileDocumentPathByName(name, id);
        if (!path) {
            ADD_FAILURE() << "the control record of file ID " << id << " names no working copy";
            return ops.nuvApplicationDirectory() / "no working copy of file ID " / id;
        }
        return *path;
    }
    std::string currentContent(const std::string& id) { return *cloud->content(id); }

    std::vector<Shown> alertsShown() {
        loop->runPending();
        return alerts->shown();
    }
    std::vector<std::string> metricNames() {
        std::vector<std::string> names;
        for (const auto& r : metrics->records()) names.push_back(r.name);
        return names;
    }
    std::vector<std::string> desktopFiles() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(ops.desktopFolder(), ec))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::shared_ptr<RecordingAlertPresenter> alerts = std::make_shared<RecordingAlertPresenter>();
    NUVAlertMessages alertMessages{alerts};
    std::shared_ptr<ManualFileSystemEvents> streams = std::make_shared<ManualFileSystemEvents>();
    std::shared_ptr<CapturingMetricsWrapper> metrics = std::make_shared<CapturingMetricsWrapper>();
    NUVFileManager fileManager;
    ProcessingFileList processing;
    std::mutex mutex;
    std::vector<std::filesystem::path> opened;
};

}  // namespace nuv::testing
