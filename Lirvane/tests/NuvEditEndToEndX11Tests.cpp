// Nuv Edit end to end on a real X server (run under xvfb-run with the xcb
// platform): while a slowed download runs, the transfers window is a mapped
// top-level window titled "Nuv Edit"; when the download is done it goes.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "Lirvane/tests/EndToEndSupport.h"

namespace nuv::endtoend {
namespace {

// AddGlobalTestEnvironment takes ownership of the environment; the pointer is kept only so the
// registration runs during static initialization, before any test.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new bustest::QtApplication);

// The top-level windows of the X server as a window manager sees them, on a
// connection of the test's own.
class XWindows {
public:
    // xcb_connect with a null display name uses DISPLAY and returns a connection object even on
    // failure, so callers must check ok() before any query.
    XWindows() : connection_(xcb_connect(nullptr, nullptr)) {}
    ~XWindows() { xcb_disconnect(connection_); }
    bool ok() const { return !xcb_connection_has_error(connection_); }

    // How many mapped children of the root window carry `title` as their
    // name (_NET_WM_NAME, or WM_NAME when that is missing).
    int mappedWithTitle(const std::string& title) {
        // Only the first screen's root window is searched.
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        // Each request's cookie goes straight to its reply call, so every query is a full round
        // trip; the null error argument means a failed request shows up as a null reply, counted
        // here as no windows.
        auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root), nullptr);
        if (!tree) return 0;
        int count = 0;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        // Only direct children of the root are counted, so a window wrapped by a reparenting
        // window manager would sit one level lower and be missed.
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* attributes = xcb_get_window_attributes_reply(
                connection_, xcb_get_window_attributes(connection_, children[i]), nullptr);
            // A failed attributes reply counts as not mapped; VIEWABLE needs the window to be
            // mapped, and its parent is the always-mapped root.
            const bool mapped = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            // xcb replies are malloc'd, so free releases them, and free accepts a null reply as
            // well.
            std::free(attributes);
            if (mapped && name(children[i]) == title) ++count;
        }
        std::free(tree);
        return count;
    }

private:
    // With only_if_exists set to 0 the atom is created if it is missing, and a failed reply yields
    // XCB_ATOM_NONE; it is interned again for every window on every scan.
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return atom;
    }

    // The length is in 32-bit units, so at most 4096 bytes are read, of any type. Only 8-bit data
    // is taken, so a missing property (format 0) or a 16- or 32-bit one reads as empty.
    std::string text(xcb_window_t window, xcb_atom_t property) {
        auto* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, property, XCB_ATOM_ANY, 0, 1024), nullptr);
        std::string value;
        if (reply && reply->format == 8)
            value.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                         static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        std::free(reply);
        return value;
    }

    std::string name(xcb_window_t window) {
        std::string value = text(window, atom("_NET_WM_NAME"));
        return value.empty() ? text(window, XCB_ATOM_WM_NAME) : value;
    }

    xcb_connection_t* connection_;
};

TEST(NuvEditEndToEndOnX11, TheTransfersWindowShowsDuringASlowedDownloadAndThenGoes) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under xvfb-run";
    XWindows x;
    ASSERT_TRUE(x.ok());

    standin::CloudStandin cloud(standin::Options{.dataFolder = env("HOME") / "cloud", .redirectUri = RedirectUri});
    installSuite(cloud);
    writeSuitePreferences("*.partner.test");
    registerTestEditor();
    std::string content;
    while (content.size() < 64 * 1024) content += "Row " + std::to_string(content.size()) + " of the shown file\n";
    const std::string id = cloud.addFile("Shown.txt", content);
    // The 12-second download must outlast the 10 seconds given below for the window to appear.
    cloud.setDownloadDuration(12s);

    {
        // The block bounds the Nuv Edit process object so that it ends before endInstalledPrograms
        // runs.
        NuvEditProcess nuvEdit;
        ASSERT_TRUE(nuvEdit.waitUntilServing()) << nuvEdit.errorOutput();
        // Checked once, right after serving, so merely starting must map no such window.
        EXPECT_EQ(x.mappedWithTitle("Nuv Edit"), 0) << "a window before any download";

        const auto answer = postFromPage(launchRequest(id, cloud.issueAuthorizationCode()));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);

        // Polls the cloud's request log for a content request whose target names this file.
        auto downloading = [&] {
            for (const auto& request : cloud.requests())
                if (request.endpoint == "content" && request.target.find("/files/" + id) != std::string::npos)
                    return true;
            return false;
        };
        ASSERT_TRUE(waitUntil(downloading, 60s)) << "the download did not start";
        // Exactly one window is required; a duplicate with the same title fails as well.
        EXPECT_TRUE(waitUntil([&] { return x.mappedWithTitle("Nuv Edit") == 1; }, 10s))
            << "no transfers window while the download runs";

        const fs::path working = documentFolder(id) / "Shown.txt";
        // The test editor records the SHA-1 of what it opened; Nuv Edit's log is attached if that
        // never happens.
        ASSERT_TRUE(waitUntil([&] { return editorRecord(working).openedSha1.has_value(); }, 60s))
            << "the file did not reach the editor; Nuv Edit's log:\n" << readText(nuvEditLog());
        EXPECT_EQ(editorRecord(working).openedSha1, cloud.file(id)->versions.front().sha1);
        // The window has 30 seconds to go once the file has reached the editor.
        EXPECT_TRUE(waitUntil([&] { return x.mappedWithTitle("Nuv Edit") == 0; }, 30s))
            << "the transfers window stayed after the download";
    }
    endInstalledPrograms();
}

}  // namespace
}  // namespace nuv::endtoend
