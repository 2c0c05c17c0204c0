/*
 * Test fixture for NUVLocalFileOperations. Each test gets a fresh temporary home whose folders
 * feed the operations object, plus an in-memory keychain and in-memory preferences installed on
 * Platform. Helpers build a working copy with its control record, put or fetch the keychain token
 * record for a file id, read a control field as text, and read a file's bytes. The members at the
 * end are declared in the order they depend on each other: root, then folders built from root's
 * path, then ops built from folders and watchers. C++ initialises members in that order, which is
 * what points ops at the temporary home.
 */
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "Lirvane/ControlFields.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/Nuv API/ZKKeychainItem.h"
#include "Lirvane/Shell/ShellTables.h"
#include "platform/Platform.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/testing/MemoryPreferences.h"
#include "platform/testing/TestFolders.h"

namespace nuv::testing {

// A working folder and desktop in a temporary home, an in-memory keychain and
// a save-watcher table of its own.
class LocalFileOperationsTest : public ::testing::Test {
protected:
    // Platform is reset before anything is installed, so no service set by an earlier test
    // survives. The shared keychain pointer handed to Platform is the same object that
    // addTokenRecord and tokenRecord query directly.
    void SetUp() override {
        Platform::reset();
        Platform::set<Keychain>(keychain);
        Platform::setPreferences(std::make_shared<MemoryPreferences>());
    }
    void TearDown() override { Platform::reset(); }

    // Unwraps the optional without a check, so callers pass only ids that fileControlPathByFileId
    // accepts.
    std::filesystem::path controlPath(const std::string& fileId) const {
        return *ops.fileControlPathByFileId(fileId);
    }

    // A control folder whose record holds `fileName`, with a working copy of
    // that name holding `content`.
    void makeWorkingCopy(const std::string& fileId, const std::string& fileName,
                         const std::string& content) {
        // The control folder comes first because saveControl never creates it (see
        // PropertyListFieldsNeedTheControlFolder). The returned document folder is dereferenced
        // unchecked.
        ops.createControlFolderForFileId(fileId);
        auto folder = ops.createDocumentFolderForFileId(fileId);
        ops.saveControl(fileId, kFileNameControlFieldName, plist::Value(fileName));
        // The temporary stream is closed at the end of the statement, so the bytes are on disk
        // before the helper returns.
        std::ofstream(*folder / fileName, std::ios::binary) << content;
    }

    // Uses the same service, account and access group that tokenRecord looks up. A failed
    // ASSERT_TRUE returns from this helper only, not from the calling test.
    void addTokenRecord(const std::string& fileId, const std::string& password) {
        GenericPassword item;
        item.service = kKeychainServiceControlFieldName;
        item.account = NUVLocalFileOperations::keychainIdFromFileId(fileId);
        item.accessGroup = kSharedKeychainGroupName;
        item.password = password;
        ASSERT_TRUE(keychain->addGenericPassword(item));
    }

    // Returns the raw password text, which tests parse as JSON; nullopt when no item exists for
    // the id.
    std::optional<std::string> tokenRecord(const std::string& fileId) {
        auto item = keychain->copyGenericPassword(
            {kKeychainServiceControlFieldName, NUVLocalFileOperations::keychainIdFromFileId(fileId),
             kSharedKeychainGroupName});
        if (!item) return std::nullopt;
        return item->password;
    }

    // Nullopt both for a missing field and for a field holding a non-string value such as an
    // integer.
    std::optional<std::string> text(const std::string& fileId, const char* field) {
        auto v = ops.readControl(fileId, field);
        if (!v || !v->string()) return std::nullopt;
        return *v->string();
    }

    // A missing file gives an empty string, because the failed stream yields no characters.
    static std::string contentOf(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TemporaryDirectory root{"nuv-lfo"};
    std::shared_ptr<XdgFolders> folders = makeTestFolders(root.path());
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
    DirectoryWatcherTable watchers;
    NUVLocalFileOperations ops{*folders, &watchers};
};

}  // namespace nuv::testing
