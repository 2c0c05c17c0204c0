// The road of a page's smart-card request, end to end: a SoftHSM2 token made
// here, the real Nuv Local Com Server and the real Nuv Edit on the sandbox's
// session bus, a page's POST on loopback, and the PIN typed into Nuv Edit's
// dialog on an X server (run under xvfb-run) through XTest, as a user would.
// Signatures are verified with OpenSSL against the listed certificates.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Lirvane/SmartCard/NuvSmartCardWrapper.h"
#include "Lirvane/SmartCard/Responses.h"
#include "Lirvane/SmartCard/tests/SmartCardRoadSupport.h"
#include "Lirvane/Utilities/Base64.h"
#include "platform/Platform.h"
#include "platform/linux/BusNotificationCenter.h"
#include "platform/linux/Pkcs11SmartCard.h"
#include "platform/linux/QtRunLoop.h"
#include "platform/testing/ScriptedPinPrompt.h"

namespace nuv::roadtest {
namespace {

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new bustest::QtApplication);

const char* const TimeoutBody =
    "{ \"response_type\": \"error\", \"status\": \"408\", \"message\": \"Application request timed out\" }";

// The X server as a user sees it: the windows on it, the keyboard's focus,
// and keys typed through XTest.
class XScreen {
public:
    struct Window {
        xcb_window_t id = XCB_NONE;
        std::string title;
    };

    XScreen() : connection_(xcb_connect(nullptr, nullptr)) {
        if (ok()) root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~XScreen() { xcb_disconnect(connection_); }
    XScreen(const XScreen&) = delete;
    XScreen& operator=(const XScreen&) = delete;

    bool ok() const { return connection_ && !xcb_connection_has_error(connection_); }

    // The top-level windows that are shown, bottom of the stack first.
    std::vector<Window> shownWindows() {
        std::vector<Window> shown;
        auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr);
        if (!tree) return shown;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* attributes = xcb_get_window_attributes_reply(
                connection_, xcb_get_window_attributes(connection_, children[i]), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                                  attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
            std::free(attributes);
            if (viewable) shown.push_back({children[i], title(children[i])});
        }
        std::free(tree);
        return shown;
    }

    // The topmost shown window whose title holds "PIN".
    std::optional<Window> pinWindow() {
        std::optional<Window> found;
        for (const Window& window : shownWindows())
            if (window.title.find("PIN") != std::string::npos) found = window;
        return found;
    }

    xcb_window_t focus() {
        auto* reply = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
        const xcb_window_t window = reply ? reply->focus : xcb_window_t{XCB_NONE};
        std::free(reply);
        return window;
    }

    // Presses and releases the key of `keysym`; false when no key has it.
    bool type(xcb_keysym_t keysym) {
        const xcb_keycode_t key = keycode(keysym);
        if (key == 0) return false;
        xcb_test_fake_input(connection_, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(connection_, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));  // a round trip
        return true;
    }
    bool typeText(const std::string& text) {
        for (char c : text)
            if (!type(static_cast<xcb_keysym_t>(static_cast<unsigned char>(c)))) return false;
        return true;
    }
    static constexpr xcb_keysym_t Return = 0xff0d;
    static constexpr xcb_keysym_t Escape = 0xff1b;

private:
    std::string title(xcb_window_t window) {
        for (const char* name : {"_NET_WM_NAME", "WM_NAME"}) {
            auto* atom = xcb_intern_atom_reply(
                connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                nullptr);
            const xcb_atom_t property = atom ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
            std::free(atom);
            auto* reply = xcb_get_property_reply(
                connection_, xcb_get_property(connection_, 0, window, property, XCB_ATOM_ANY, 0, 256), nullptr);
            std::string text;
            if (reply && reply->format == 8)
                text.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                            static_cast<std::size_t>(xcb_get_property_value_length(reply)));
            std::free(reply);
            if (!text.empty()) return text;
        }
        return {};
    }

    xcb_keycode_t keycode(xcb_keysym_t keysym) {
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto* mapping = xcb_get_keyboard_mapping_reply(
            connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, static_cast<std::uint8_t>(count)),
            nullptr);
        xcb_keycode_t found = 0;
        if (mapping) {
            const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping);
            const int perKeycode = mapping->keysyms_per_keycode;
            for (int code = 0; code < count && found == 0; ++code)
                if (perKeycode > 0 && keysyms[code * perKeycode] == keysym)
                    found = static_cast<xcb_keycode_t>(setup->min_keycode + code);
        }
        std::free(mapping);
        return found;
    }

    xcb_connection_t* connection_;
    xcb_window_t root_ = XCB_NONE;
};

// A page's request that runs on a thread of its own while the test plays the user.
class PendingPost {
public:
    PendingPost(std::string body, std::optional<std::string> timeout) {
        thread_ = std::thread([this, body = std::move(body), timeout = std::move(timeout)] {
            response_ = pagePost(body, timeout, servertest::AllowedOrigin, 180s);
            done_ = true;
        });
    }
    ~PendingPost() {
        if (thread_.joinable()) thread_.join();
    }
    bool done() const { return done_; }
    std::optional<Response> wait() {
        thread_.join();
        return response_;
    }

private:
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::optional<Response> response_;
};

bool verifies(const std::string& certificateBase64, const security::Data& digest, const char* hashName,
              const security::Data& signature) {
    const auto der = Base64::dataWithBase64EncodedString(certificateBase64);
    if (!der) return false;
    const unsigned char* at = der->data();
    X509* certificate = d2i_X509(nullptr, &at, static_cast<long>(der->size()));
    if (!certificate) return false;
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = context && EVP_PKEY_verify_init(context) == 1;
    if (ok && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) ok = EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1;
    ok = ok && EVP_PKEY_CTX_set_signature_md(context, EVP_get_digestbyname(hashName)) == 1;
    ok = ok && EVP_PKEY_verify(context, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(context);
    X509_free(certificate);
    return ok;
}

security::Data digestOf(const std::string& text, const char* hashName) {
    security::Data digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_get_digestbyname(hashName), nullptr);
    digest.resize(length);
    return digest;
}

std::string signRequest(const std::string& identityID, const char* hashName, const security::Data& digest) {
    return nlohmann::json{{"command", "signHash"}, {"identityID", identityID}, {"hashAlgorithm", hashName},
                          {"hash", Base64::base64EncodedString(digest)}}
        .dump();
}

class SmartCardRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        portWasFree_ = !servertest::canConnect(17223);
        if (!portWasFree_) return;
        keepTrafficOnLoopback();
        turnUpdatesOff();
        installEditBundle();
        token_ = new SoftHsmToken(env("HOME") / "card", "Road Card");
        tokenMade_ = token_->made() && token_->addIdentity("01", "Road RSA", "-newkey rsa:2048") &&
                     token_->addIdentity("02", "Road EC", "-newkey ec -pkeyopt ec_paramgen_curve:P-384");
        server_ = new servertest::ServerProcess();
        bustest::waitUntil([] { return ProcRunningApplications::ownerProcess(ServerIdentifier) > 0; }, 20s);
    }
    static void TearDownTestSuite() {
        edit_.reset();
        endRunningEdit();
        delete server_;
        delete token_;
    }

    void SetUp() override {
        ASSERT_TRUE(portWasFree_) << "another program listens on port 17223";
        ASSERT_TRUE(tokenMade_) << "the SoftHSM2 token could not be made";
        ASSERT_TRUE(server_->listening()) << server_->child().errorOutput();
    }

    // The listing as the smart-card entry itself writes it, in this process.
    static std::string listingOfTheEntry() {
        Platform::set<security::SmartCardPlatform>(
            std::make_shared<Pkcs11SmartCardPlatform>(std::make_shared<testing::ScriptedPinPrompt>()));
        std::string answer = NuvSmartCardWrapper().executeCommand(R"({"command":"listIdentities"})");
        Platform::set<security::SmartCardPlatform>(nullptr);
        return answer;
    }

    // Lists through the road; the labels and certificates of the two identities.
    static std::map<std::string, std::string> listThroughTheRoad() {
        const auto response = pagePost(R"({"command":"listIdentities"})", "60");
        EXPECT_TRUE(response);
        if (!response) return {};
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->header("Access-Control-Allow-Origin"), std::string(servertest::AllowedOrigin));
        // The entry's answer, byte for byte.
        EXPECT_EQ(response->body, listingOfTheEntry());
        std::map<std::string, std::string> identities;
        const auto answer = nlohmann::json::parse(response->body, nullptr, false);
        if (answer.is_object() && answer.contains("identities"))
            for (const auto& [label, wrapper] : answer["identities"].items())
                identities[label] = wrapper.value("certificate", "");
        return identities;
    }
    static std::string labelStartingWith(const std::map<std::string, std::string>& identities, const std::string& start) {
        for (const auto& [label, certificate] : identities)
            if (label.rfind(start, 0) == 0) return label;
        return {};
    }

    static void startEditWithDisplay() {
        ASSERT_TRUE(endRunningEdit());
        edit_.reset();
        edit_ = std::make_unique<EditProcess>(true);
        ASSERT_TRUE(edit_->running()) << edit_->child().errorOutput();
    }

    // Waits for the PIN dialog while `post` is pending; fails the test when
    // the answer comes first.
    static std::optional<XScreen::Window> waitForDialog(XScreen& screen, PendingPost& post) {
        std::optional<XScreen::Window> window;
        bustest::waitUntil([&] { return (window = screen.pinWindow()) || post.done(); }, 60s);
        return window;
    }

    static bool portWasFree_;
    static bool tokenMade_;
    static SoftHsmToken* token_;
    static servertest::ServerProcess* server_;
    static std::unique_ptr<EditProcess> edit_;
};
bool SmartCardRoad::portWasFree_ = false;
bool SmartCardRoad::tokenMade_ = false;
SoftHsmToken* SmartCardRoad::token_ = nullptr;
servertest::ServerProcess* SmartCardRoad::server_ = nullptr;
std::unique_ptr<EditProcess> SmartCardRoad::edit_;

TEST_F(SmartCardRoad, WithoutADisplayTheServerStartsNuvEditAndEverySignatureIsCanceledAtOnce) {
    edit_.reset();
    ASSERT_TRUE(endRunningEdit());
    // The server starts Nuv Edit with its own environment: offscreen, so no
    // display. It waits four seconds for the start; a slower one (a loaded
    // machine) gets 500, and the page asks again once Nuv Edit runs.
    auto first = pagePost(R"({"command":"supportedAlgorithms"})", "60");
    ASSERT_TRUE(first);
    if (first->status == 500) {
        ASSERT_TRUE(bustest::waitUntil([] { return ProcRunningApplications::ownerProcess(EditIdentifier) > 0; }, 60s));
        first = pagePost(R"({"command":"supportedAlgorithms"})", "60");
        ASSERT_TRUE(first);
    }
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body.size(), 526u);
    const auto identities = listThroughTheRoad();
    ASSERT_EQ(identities.size(), 2u);
    EXPECT_GT(ProcRunningApplications::ownerProcess(EditIdentifier), 0);

    const std::string rsa = labelStartingWith(identities, "Road RSA;pkcs11:");
    ASSERT_FALSE(rsa.empty());
    EXPECT_NE(rsa.find("token=Road%20Card"), std::string::npos);
    const auto start = std::chrono::steady_clock::now();
    const auto response = pagePost(signRequest(rsa, "SHA256", digestOf("no display", "SHA256")), "120");
    ASSERT_TRUE(response);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // never waits for the page's time-out
    EXPECT_EQ(nlohmann::json::parse(response->body), (nlohmann::json{{"errorMessage", "UserCanceled"}}));
    EXPECT_TRUE(endRunningEdit());
}

TEST_F(SmartCardRoad, APageSignsWithRsaAndEcOnceThePinIsTypedIntoTheDialog) {
    XScreen screen;
    ASSERT_TRUE(screen.ok()) << "no X server: run under xvfb-run";
    startEditWithDisplay();
    const auto identities = listThroughTheRoad();
    ASSERT_EQ(identities.size(), 2u);

    const struct {
        const char* labelStart;
        const char* hash;
    } signings[] = {{"Road RSA;", "SHA256"}, {"Road EC;", "SHA384"}};
    for (const auto& signing : signings) {
        SCOPED_TRACE(signing.labelStart);
        const std::string label = labelStartingWith(identities, signing.labelStart);
        ASSERT_FALSE(label.empty());
        const security::Data digest = digestOf(std::string("a document for ") + signing.labelStart, signing.hash);
        PendingPost post(signRequest(label, signing.hash, digest), "120");

        // Every signature asks: the dialog comes up raised, with the keyboard.
        const auto dialog = waitForDialog(screen, post);
        ASSERT_TRUE(dialog) << "no PIN dialog; the answer: " << (post.done() ? post.wait()->body : "none");
        const auto shownAt = std::chrono::steady_clock::now();
        EXPECT_EQ(screen.shownWindows().back().id, dialog->id);
        ASSERT_TRUE(bustest::waitUntil([&] { return screen.focus() == dialog->id; }, 10s));

        // The PIN field has the focus; a Return in the first second confirms nothing.
        ASSERT_TRUE(screen.typeText(TokenPin));
        ASSERT_TRUE(screen.type(XScreen::Return));
        const bool early = std::chrono::steady_clock::now() - shownAt < 300ms;
        RecordProperty(std::string("earlyReturnChecked") + signing.hash, early ? "yes" : "no (typed too late to tell)");
        bustest::pump(1500ms);
        if (early) {
            EXPECT_TRUE(screen.pinWindow()) << "a Return in the dialog's first second confirmed it";
            EXPECT_FALSE(post.done());
        }
        if (screen.pinWindow()) {
            ASSERT_TRUE(screen.type(XScreen::Return));
        }

        const auto response = post.wait();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        const auto answer = nlohmann::json::parse(response->body, nullptr, false);
        ASSERT_TRUE(answer.is_object() && answer.contains("signatureValue")) << response->body;
        // The entry's answer, byte for byte.
        EXPECT_EQ(response->body,
                  NuvSmartCardUtils::responseToJSON(SignHashResponse(answer["signatureValue"].get<std::string>())));
        const auto signature = Base64::dataWithBase64EncodedString(answer["signatureValue"].get<std::string>());
        ASSERT_TRUE(signature);
        EXPECT_TRUE(verifies(identities.at(label), digest, signing.hash, *signature));
        EXPECT_TRUE(bustest::waitUntil([&] { return !screen.pinWindow(); }, 10s));
    }
}

TEST_F(SmartCardRoad, EscapeCancelsAndAPageWithoutATimeoutGetsTheTimeOutBodyWhileTheDialogIsOpen) {
    XScreen screen;
    ASSERT_TRUE(screen.ok()) << "no X server: run under xvfb-run";
    startEditWithDisplay();
    const auto identities = listThroughTheRoad();
    const std::string ec = labelStartingWith(identities, "Road EC;");
    ASSERT_FALSE(ec.empty());
    const std::string request = signRequest(ec, "SHA384", digestOf("never signed", "SHA384"));

    // No timeout: half a second, and the page has its answer while the user is still asked.
    {
        PendingPost post(request, std::nullopt);
        const auto response = post.wait();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, TimeoutBody);
        std::optional<XScreen::Window> dialog;
        ASSERT_TRUE(bustest::waitUntil([&] { return (dialog = screen.pinWindow()).has_value(); }, 60s));
        ASSERT_TRUE(bustest::waitUntil([&] { return screen.focus() == dialog->id; }, 10s));
        ASSERT_TRUE(screen.type(XScreen::Escape));
        ASSERT_TRUE(bustest::waitUntil([&] { return !screen.pinWindow(); }, 10s));
    }
    // With one: Escape cancels at once, the PIN typed so far included.
    PendingPost post(request, "120");
    const auto dialog = waitForDialog(screen, post);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(bustest::waitUntil([&] { return screen.focus() == dialog->id; }, 10s));
    ASSERT_TRUE(screen.typeText(TokenPin));
    ASSERT_TRUE(screen.type(XScreen::Escape));
    const auto response = post.wait();
    ASSERT_TRUE(response);
    EXPECT_EQ(nlohmann::json::parse(response->body), (nlohmann::json{{"errorMessage", "UserCanceled"}}));
}

TEST_F(SmartCardRoad, OnlyTheServerReachesTheEntryAndOnlyForAllowedOrigins) {
    XScreen screen;
    ASSERT_TRUE(screen.ok()) << "no X server: run under xvfb-run";
    startEditWithDisplay();
    const auto identities = listThroughTheRoad();
    const std::string rsa = labelStartingWith(identities, "Road RSA;");
    ASSERT_FALSE(rsa.empty());
    const std::string request = signRequest(rsa, "SHA256", digestOf("forged", "SHA256"));

    // A page of another origin is refused by the server.
    for (const char* origin : {"https://evil.example", "null", "https://app.nuv.example.evil.example"}) {
        SCOPED_TRACE(origin);
        const auto refused = pagePost(request, "60", origin);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 403);
        EXPECT_TRUE(refused->body.empty());
    }

    // A program on the bus that is not the server is not listened to.
    std::atomic<int> replies{0};
    QtRunLoop runLoop;
    BusNotificationCenter impostor(runLoop, "road-impostor");
    impostor.addObserver("road-impostor-reply", std::nullopt, [&](const DistributedNotification&) { ++replies; });
    plist::Dictionary userInfo;
    userInfo["message"] = plist::Data(request.begin(), request.end());
    userInfo["callbackName"] = std::string("road-impostor-reply");
    Error error;
    ASSERT_TRUE(impostor.postNotificationTo(EditIdentifier, "NuvEditLocalServerMessage", "com.nuv.nuvlocalserver",
                                            userInfo, &error))
        << error.description();

    // Requests are handled one at a time: an answer to a later request means
    // the earlier ones were handled, and none of them opened the dialog.
    const auto later = pagePost(R"({"command":"supportedAlgorithms"})", "60");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->body.size(), 526u);
    bustest::pump(500ms);
    EXPECT_FALSE(screen.pinWindow());
    EXPECT_EQ(replies, 0);
}

}  // namespace
}  // namespace nuv::roadtest
