// The module list kept between documents: loaded once, loaded again when a
// watched file or folder changes, and tried again after a failed load.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/linux/Pkcs11.h"
#include "platform/testing/TestFolders.h"

namespace nuv::pkcs11 {
namespace {

namespace fs = std::filesystem;

// Checks that KeptModuleList calls its loader once and then reuses the list until one of its
// watched paths changes. The watched paths are a store file, a token folder including its
// subfolders, and a path that does not exist at first. A failed load returns null with the
// loader's error and is retried at the next get, even with nothing changed. The loads counter
// counts every loader call.
TEST(KeptModuleListTest, LoadsOnceAndAgainWhenAWatchedFileChanges) {
    testing::TemporaryDirectory root;
    const fs::path store = root.path() / "ca-certificates.crt";
    const fs::path tokens = root.path() / "tokens";
    std::ofstream(store) << "one";
    fs::create_directories(tokens);
    int loads = 0;
    bool failing = false;
    KeptModuleList kept(
        [&](Error* error) -> std::shared_ptr<ModuleList> {
            ++loads;
            if (failing) {
                Error::report(error, Error(kErrorDomain, CKR_GENERAL_ERROR, "no modules"));
                return nullptr;
            }
            return ModuleList::fromFunctionLists({});
        },
        {store.string(), tokens.string(), (root.path() / "missing").string()});

    const auto first = kept.get();
    ASSERT_TRUE(first);
    EXPECT_EQ(kept.get(), first);
    EXPECT_EQ(loads, 1);

    // Each change touches a different kind of watched thing. The first keeps the store at three
    // bytes, so a size comparison alone would not see it.
    struct Change {
        const char* what;
        std::function<void()> make;
    } changes[] = {
        {"the store rewritten, same size", [&] { std::ofstream(store) << "two"; }},
        {"a token added in the folder", [&] { fs::create_directories(tokens / "token-1"); }},
        {"an object written into a token", [&] { std::ofstream(tokens / "token-1" / "object") << "x"; }},
        {"a watched file appears", [&] { std::ofstream(root.path() / "missing") << "now"; }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        const int before = loads;
        change.make();
        // One change causes exactly one reload, and a further get with nothing changed reuses that
        // list.
        const auto again = kept.get();
        ASSERT_TRUE(again);
        EXPECT_EQ(loads, before + 1);
        EXPECT_EQ(kept.get(), again);
        EXPECT_EQ(loads, before + 1);
    }

    // A failed load is tried again at the next use.
    failing = true;
    // The store must change again so that the next get calls the loader, which now fails.
    std::ofstream(store) << "three";
    Error error;
    EXPECT_FALSE(kept.get(&error));
    EXPECT_EQ(error.code, static_cast<std::int64_t>(CKR_GENERAL_ERROR));
    failing = false;
    EXPECT_TRUE(kept.get());
    // One first load, four changes, the failed load and its retry give 7 calls.
    EXPECT_EQ(loads, 7);
}

}  // namespace
}  // namespace nuv::pkcs11
