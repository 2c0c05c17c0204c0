/*
 * Relays page messages to the local server. messageReceivedWithName checks the sending page's
 * origin, validates req_id and operation, and builds an HTTP request whose path is the operation
 * plus an escaped query made from the string properties. It then tries the two loopback ports in
 * order, skipping any port whose listener is not this user's. Each outcome ends in one of the send
 * methods, which serialise a JSON answer and dispatch it as a getResult message. The full answer
 * carries the status and a body forced to valid UTF-8.
 */
#include "Nuv Local Com Server/NuvToolsSafariExtension/SafariExtensionHandler.h"

#include <unistd.h>

#include <mutex>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "Nuv Local Com Server/NUVHTTPConnection.h"
#include "common/OutsideJson.h"
#include "logging/Log.h"
#include "logging/LogFacility.h"
#include "platform/Bundle.h"
#include "platform/FileIO.h"
#include "platform/Folders.h"
#include "platform/HttpClient.h"
#include "platform/LoopbackPeers.h"
#include "platform/Platform.h"

namespace nuv {
namespace {

// The most answer bytes the handler takes in: a larger answer cannot reach
// the page in one message anyway.
constexpr std::int64_t kMaximumAnswerBodyLength = 1024 * 1024;

// Puts a placeholder in place of empty bundle fields in the start-up log line.
std::string orUnknown(std::string text, const char* unknown) { return text.empty() ? unknown : text; }

// The bytes as valid UTF-8: every byte that starts no well-formed sequence
// becomes U+FFFD.
std::string validUtf8(std::string_view bytes) {
    // Fast path: valid input is returned unchanged.
    if (isValidUtf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        // A zero length marks a bad byte. For example, "a\xFFb" becomes a, U+FFFD, b, with one
        // replacement per bad byte.
        const std::size_t length = utf8SequenceLength(bytes, at);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++at;
        } else {
            out.append(bytes, at, length);
            at += length;
        }
    }
    return out;
}

std::string describe(const nlohmann::json& value) {
    // Dumps with replacement so that logging a value never throws on bad UTF-8.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

SafariExtensionViewController& SafariExtensionViewController::sharedController() {
    // A function-local static, built on the first call; since C++11 its initialisation runs once
    // even when called from several threads.
    static SafariExtensionViewController controller;
    return controller;
}

bool SafariExtensionHandler::listenerIsThisUsers(std::uint16_t port) {
    const std::optional<uid_t> owner = listenerOwner(TcpEndpoint::loopbackV4(port));
    // An unknown owner, when the lookup gives nothing, counts as not this user's, so nothing is
    // sent to that port.
    return owner && *owner == ::geteuid();
}

SafariExtensionHandler::SafariExtensionHandler(HttpClient& httpClient, ListenerCheck isOwnListener)
    : httpClient_(httpClient), isOwnListener_(isOwnListener ? std::move(isOwnListener) : &listenerIsThisUsers) {
    setupLogging();
    const Bundle& bundle = Platform::mainBundle();
    NV_LOG_INFO("[SafariExtensionHandler init] - Initialized. pid={} bundleId={} version={} ({})", ::getpid(),
                orUnknown(bundle.identifier(), "(unknown bundle id)"), orUnknown(bundle.shortVersion(), "(unknown)"),
                orUnknown(bundle.version(), "(unknown)"));
}

void SafariExtensionHandler::setupLogging() {
    static std::once_flag once;
    // call_once makes every handler in the process share one set of sinks.
    std::call_once(once, [] {
        auto& facility = LogFacility::shared();
        facility.addSink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic));
        std::string fileName = Platform::mainBundle().executableName();
        // Falls back to the process's short invocation name when the bundle's executable name
        // would not be a single path component.
        if (!isSinglePathComponent(fileName)) fileName = program_invocation_short_name;
        Error error;
        // If the file sink cannot be made, logging goes on through the stderr sink alone.
        if (auto file = makeLogFileSink(logFolderFor(kSafariExtensionLogFolder), fileName, &error)) {
            facility.addSink(std::move(file));
        } else {
            NV_LOG_ERROR("Could not set up the log file: {}", error.description());
        }
    });
}

void SafariExtensionHandler::messageReceivedWithName(const std::string& name, SafariExtensionPage& page,
                                                     const nlohmann::json& userInfo) {
    const std::optional<std::string> location = page.location();
    NV_LOG_DEBUG("[SafariExtensionHandler messageReceivedWithName] - The received location is: {}",
                 location.value_or("(null)"));
    // When there is no location or the origin is not allowed, this returns without dispatching any
    // getResult.
    if (!location) return;
    const std::optional<NUVHTTPOrigin> origin =
        NUVHTTPConnection::isOriginAllowed(NUVHTTPConnection::getOrigin(*location));
    if (!origin) return;

    const std::optional<UrlParts> address = splitUrl(*location);
    NV_LOG_INFO(
        "[SafariExtensionHandler messageReceivedWithName] - The extension received a message ({}) from a script "
        "injected into host ({})",
        name, address ? address->host : std::string("(null)"));
    if (name != "webAppRequest") {
        NV_LOG_ERROR("[SafariExtensionHandler messageReceivedWithName] - Invalid message name");
        return;
    }
    // A userInfo that is not an object counts as empty, so the req_id check below fails.
    const nlohmann::json info = userInfo.is_object() ? userInfo : nlohmann::json::object();
    const auto reqId = info.find(kReqId);
    if (reqId == info.end()) {
        NV_LOG_ERROR("[SafariExtensionHandler messageReceivedWithName] - Invalid reqId");
        // Without a req_id there is nothing to echo, so the page gets a bare {}.
        sendEmptyResponseToPage(page);
        return;
    }
    const auto operation = info.find(kOperation);
    if (operation == info.end()) {
        NV_LOG_ERROR("[SafariExtensionHandler messageReceivedWithName] - Invalid operation");
        sendEmptyResponseWithReqID(*reqId, page);
        return;
    }
    const std::optional<std::string> method = getHttpMethodFromOperation(*operation);
    if (!method) {
        NV_LOG_ERROR("[SafariExtensionHandler messageReceivedWithName] - Invalid method");
        sendEmptyResponseWithReqID(*reqId, page);
        return;
    }
    // This get cannot throw, because getHttpMethodFromOperation accepted only a string operation.
    const std::string operationText = operation->get<std::string>();

    HttpRequest request;
    request.method = *method;
    // Only POST carries a body; data is ignored for GET or when it is not a string.
    if (*method == "POST") {
        if (const auto data = info.find(kData); data != info.end() && data->is_string())
            request.body = data->get<std::string>();
    }
    request.headers.set("Origin", origin->origin());
    const auto properties = info.find(kProperties);
    // For example, properties {"a":"x y"} give "?a=x y", escaped to "?a=x%20y", so the target
    // becomes "status?a=x%20y".
    const std::string query =
        properties != info.end() && properties->is_object() ? escapeQueryBytes(parseProperties(*properties)) : "";
    const std::string target = operationText + query;
    HttpTransfer transfer;
    transfer.timeLimit = kNoHttpTimeLimit;  // the request's own idle limit ends a silent server
    transfer.memoryLimit = kMaximumAnswerBodyLength;

    // The page's request, with its authorisation code, goes only to a server
    // of this user: a port that another user listens on is passed over.
    HttpResponse response;
    Error error;
    HttpOutcome outcome = HttpOutcome::Failed;
    bool sent = false;
    for (const char* port : {kPort1, kPort2}) {
        // Marks the second port, which only changes the log wording.
        const bool retry = port != kPort1;
        if (!isOwnListener_(static_cast<std::uint16_t>(std::stoi(port)))) {
            NV_LOG_ERROR("[SafariExtensionHandler messageReceivedWithName] - Port {} is not served by this user's "
                         "Local Com Server; nothing is sent there",
                         port);
            continue;
        }
        request.url = fmt::format(kNuvLocalComServerUrlFormat, port, target);
        if (retry) {
            NV_LOG_INFO("[SafariExtensionHandler messageReceivedWithName] - {} Request operation={} (retry port={})",
                        *method, operationText, port);
        } else {
            NV_LOG_INFO("[SafariExtensionHandler messageReceivedWithName] - {} Request operation={}", *method,
                        operationText);
        }
        // Reset on each attempt so that a response or error from the previous port does not carry
        // over.
        response = HttpResponse();
        error = Error();
        sent = true;
        outcome = httpClient_.perform(request, response, transfer, &error);
        // Stops on completion or once any answer began. At that point the request has reached a
        // server, so trying the other port could run it twice.
        if (outcome == HttpOutcome::Completed || response.hasAnswer()) break;
        NV_LOG_ERROR("[SafariExtensionHandler messageReceivedWithName] - Error on request: {}. {}",
                     error.description(),
                     retry ? "Local Com Server might not be running" : "Attempting request on another port");
    }
    // Either no port was this user's, or every attempt failed before any answer; both cases get
    // the req_id-only answer.
    if (!sent || (outcome != HttpOutcome::Completed && !response.hasAnswer())) {
        if (!sent)
            NV_LOG_ERROR("[SafariExtensionHandler messageReceivedWithName] - No Local Com Server of this user listens");
        sendEmptyResponseWithReqID(*reqId, page);
        return;
    }
    if (outcome != HttpOutcome::Completed) {
        // The server has the request: sending it again would run it twice.
        NV_LOG_ERROR("[SafariExtensionHandler messageReceivedWithName] - Error on request after the answer began: {}",
                     error.description());
        sendEmptyResponseWithReqID(*reqId, page);
        return;
    }
    sendResponseToScript(response.status, response.body, *reqId, page);
}

void SafariExtensionHandler::sendResponseToScript(long status, const std::string& body, const nlohmann::json& reqId,
                                                  SafariExtensionPage& page) {
    const nlohmann::json answer = {{kReqId, reqId},
                                   {kComServerResponse, {{kStatusCode, status}, {kData, validUtf8(body)}}}};
    NV_LOG_INFO("[SafariExtensionHandler sendResponseToScript] - Response ready. status={} reqId={} bytes={}", status,
                describe(reqId), body.size());
    // writeJson gives nothing on failure, and then this method dispatches no getResult at all.
    const std::optional<std::string> detail = writeJson(answer, 2);
    if (!detail) {
        NV_LOG_ERROR("[SafariExtensionHandler sendResponseToScript] - Error on JSON serialization: {}",
                     "the answer holds text that is not valid UTF-8");
        return;
    }
    // When the page refuses an oversized message without using up its one answer, as FramePage
    // does, the small req_id-only answer follows.
    if (!page.dispatchMessageToScript(kExtensionResponseEvent, *detail)) {
        NV_LOG_ERROR("[SafariExtensionHandler sendResponseToScript] - Response too large for the page ({} bytes)",
                     detail->size());
        sendEmptyResponseWithReqID(reqId, page);
    }
}

void SafariExtensionHandler::sendEmptyResponseWithReqID(const nlohmann::json& reqId, SafariExtensionPage& page) {
    const nlohmann::json answer = {{kReqId, reqId}};
    NV_LOG_INFO("[SafariExtensionHandler sendEmptyResponseWithReqID] - Response to be sent: {}", describe(answer));
    const std::optional<std::string> detail = writeJson(answer, 2);
    if (!detail) {
        NV_LOG_ERROR("[SafariExtensionHandler sendEmptyResponseWithReqID] - Error on JSON serialization {}",
                     "the request id holds text that is not valid UTF-8");
        return;
    }
    // The result is ignored: this answer is small, and there is no smaller fallback.
    page.dispatchMessageToScript(kExtensionResponseEvent, *detail);
}

void SafariExtensionHandler::sendEmptyResponseToPage(SafariExtensionPage& page) {
    NV_LOG_INFO("[SafariExtensionHandler sendEmptyResponseToPage] - Sending an empty response");
    const std::optional<std::string> detail = writeJson(nlohmann::json::object(), 2);
    if (!detail) {
        NV_LOG_ERROR("[SafariExtensionHandler sendEmptyResponseToPage] - Error on JSON serialization: {}", "(none)");
        return;
    }
    page.dispatchMessageToScript(kExtensionResponseEvent, *detail);
}

std::optional<std::string> SafariExtensionHandler::getHttpMethodFromOperation(const nlohmann::json& operation) {
    if (!operation.is_string()) return std::nullopt;
    const auto& text = operation.get_ref<const std::string&>();
    // Only "status" maps to GET and three fixed names map to POST; any other text, or a
    // non-string, gives nothing.
    if (text == "status") return "GET";
    if (text == "application_request" || text == "application_command" || text == "identity_parameters")
        return "POST";
    return std::nullopt;
}

std::string SafariExtensionHandler::parseProperties(const nlohmann::json& properties) {
    NV_LOG_DEBUG("[SafariExtensionHandler parseProperties] - Parsing properties: {}", describe(properties));
    std::string query;
    if (!properties.is_object()) return query;
    // Keys come in the json object's iteration order, which is sorted for nlohmann::json's default
    // map.
    for (const auto& [key, value] : properties.items()) {
        if (!value.is_string()) continue;
        // The first pair gets "?" and later pairs "&", so {"a":"1","b":"2"} gives "?a=1&b=2". With
        // no string values the result is empty, with no "?".
        query += query.empty() ? "?" : "&";
        query += key;
        query += "=";
        query += value.get_ref<const std::string&>();
    }
    return query;
}

std::string SafariExtensionHandler::escapeQueryBytes(const std::string& query) {
    static constexpr std::string_view unsafe = "\"#<>\\^`{|}";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(query.size());
    for (const char c : query) {
        const auto byte = static_cast<unsigned char>(c);
        // Encodes controls, the space, every non-ASCII byte and the listed punctuation. For
        // example, a space becomes %20 and byte 0xC3 becomes %C3. "%" is not in the list, so it
        // passes through unchanged.
        if (byte <= 0x20 || byte >= 0x7F || unsafe.find(c) != std::string_view::npos) {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

void SafariExtensionHandler::toolbarItemClickedInWindow() {
    NV_LOG_INFO("[SafariExtensionHandler toolbarItemClickedInWindow] - Toolbar item clicked");
}

void SafariExtensionHandler::validateToolbarItemInWindow(
    const std::function<void(bool enabled, const std::string& badgeText)>& handler) {
    // Reports the item as always enabled with an empty badge; a null callback is ignored.
    if (handler) handler(true, "");
}

SafariExtensionViewController& SafariExtensionHandler::popoverViewController() {
    return SafariExtensionViewController::sharedController();
}

}  // namespace nuv
