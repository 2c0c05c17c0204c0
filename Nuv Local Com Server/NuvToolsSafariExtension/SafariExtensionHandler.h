#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace nuv {

class HttpClient;

// The page a message came from, as the browser identifies it.
class SafariExtensionPage {
public:
    virtual ~SafariExtensionPage() = default;
    // The sending frame's own address as the browser reports it; nothing
    // when the browser gave none. Never a value the page's script chose.
    virtual std::optional<std::string> location() const = 0;
    // Dispatches a message with the user information {detail} to the page's
    // script. False when it cannot go (too large for the channel).
    virtual bool dispatchMessageToScript(const std::string& name, const std::string& detail) = 0;
};

// The toolbar button's popover: no behaviour of its own.
class SafariExtensionViewController {
public:
    static SafariExtensionViewController& sharedController();

private:
    SafariExtensionViewController() = default;
};

// Relays page messages "webAppRequest" to Nuv Local Com Server on the
// loopback interface and answers the page with "getResult". Each message is
// handled on its own, on the calling thread; the object holds no state
// between messages, so several threads may use it at once.
class SafariExtensionHandler {
public:
    // Whether the listener on 127.0.0.1 at a port belongs to this user.
    using ListenerCheck = std::function<bool(std::uint16_t port)>;

    // Sets up the process's logging (once) and logs the start-up line. A
    // request goes to a port only when `isOwnListener` says the listener
    // there is this user's (by default: the kernel's socket tables say so).
    explicit SafariExtensionHandler(HttpClient& httpClient, ListenerCheck isOwnListener = {});
    // The default check: the socket listening on 127.0.0.1 at `port` is owned
    // by this process's user.
    static bool listenerIsThisUsers(std::uint16_t port);

    void messageReceivedWithName(const std::string& name, SafariExtensionPage& page,
                                 const nlohmann::json& userInfo);
    // `status` and `body` of the server's answer.
    void sendResponseToScript(long status, const std::string& body, const nlohmann::json& reqId,
                              SafariExtensionPage& page);
    void sendEmptyResponseWithReqID(const nlohmann::json& reqId, SafariExtensionPage& page);
    void sendEmptyResponseToPage(SafariExtensionPage& page);
    static std::optional<std::string> getHttpMethodFromOperation(const nlohmann::json& operation);
    static std::string parseProperties(const nlohmann::json& properties);
    void toolbarItemClickedInWindow();
    void validateToolbarItemInWindow(const std::function<void(bool enabled, const std::string& badgeText)>& handler);
    SafariExtensionViewController& popoverViewController();
    // The console sink and the rolling log file; the first call sets them up.
    static void setupLogging();

    // Every byte of `query` that cannot stand in a URL query as %XX.
    static std::string escapeQueryBytes(const std::string& query);

private:
    HttpClient& httpClient_;
    ListenerCheck isOwnListener_;
};

inline constexpr const char* kNuvLocalComServerUrlFormat = "http://127.0.0.1:{}/{}";
inline constexpr const char* kPort1 = "17223";
inline constexpr const char* kPort2 = "17224";
inline constexpr const char* kReqId = "req_id";
inline constexpr const char* kOperation = "operation";
inline constexpr const char* kData = "data";
inline constexpr const char* kProperties = "properties";
inline constexpr const char* kStatusCode = "status_code";
inline constexpr const char* kComServerResponse = "com_server_response";
inline constexpr const char* kExtensionResponseEvent = "getResult";

// The folder both extensions log into; each names its file after its executable.
inline constexpr const char* kSafariExtensionLogFolder = "Nuv Tools Safari Extension";

}  // namespace nuv
