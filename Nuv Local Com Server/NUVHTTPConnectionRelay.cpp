// The relay of a request body to a desktop application over distributed
// notifications, and the reply or time-out that finishes its answer.

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <unordered_map>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include "Nuv Local Com Server/NUVAppMessenger.h"
#include "Nuv Local Com Server/NUVHTTPConnection.h"
#include "Nuv Local Com Server/NUVPlistJson.h"
#include "Nuv Local Com Server/ServerLog.h"
#include "common/NUVProcessHandler.h"
#include "common/NuvIdentifiers.h"
#include "Nuv Local Com Server/NUVMetricsQueue.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "common/OutsideJson.h"
#include "platform/DistributedNotificationCenter.h"
#include "platform/Folders.h"
#include "platform/FileIO.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/RunLoop.h"
#include "platform/RunningApplications.h"

namespace nuv {

const char* const NUVHTTPConnection::kTimeoutBody =
    "{ \"response_type\": \"error\", \"status\": \"408\", \"message\": \"Application request timed out\" }";

// One relayed request: its answer, its reply name and observation, and who
// may reply. The reply and the time-out run on the main thread; whichever
// comes first finishes the answer, the other finds it finished.
struct NUVRelayState {
    std::string replyName;
    std::string replierBundleIdentifier;
    std::shared_ptr<NUVHTTPCORSAsyncDataResponse> response;
    std::atomic<DistributedNotificationCenter::ObserverId> observer{0};
    std::atomic<RunLoop::TimerId> ownerWatch{0};  // a relay without time-out: who owns the replier's name
    std::atomic<RunLoop::TimerId> timeout{0};
    std::atomic<bool> finished{false};

    void stopObserving() {
        if (const auto watch = ownerWatch.exchange(0); watch != 0 && Platform::hasRunLoop())
            Platform::runLoop().cancelTimer(watch);
        if (const auto timer = timeout.exchange(0); timer != 0 && Platform::hasRunLoop())
            Platform::runLoop().cancelTimer(timer);
        const auto id = observer.exchange(0);
        if (id == 0) return;
        if (auto center = Platform::find<DistributedNotificationCenter>()) center->removeObserver(id);
    }
};

namespace {

using namespace std::chrono_literals;

// Replies up to this size are logged as they stand; longer ones by size.
constexpr std::size_t kLoggedReplyLimit = 4 * 1024;

// The largest time-out a timer can carry; longer ones wait this long.
constexpr auto kLongestTimeout = std::chrono::milliseconds(24LL * 24 * 3600 * 1000);

// The destinations found running, by bundle identifier: the bus name that
// owned the identifier then, and a descriptor of the process. One counts as
// still running, without a question to the bus or a look at the processes,
// while the notification center still follows that owner for the identifier
// and the process has not ended; a relay to it then needs no wait.
class RunningDestinations {
public:
    static RunningDestinations& shared() {
        static RunningDestinations* const destinations = new RunningDestinations();  // used until exit
        return *destinations;
    }

    bool knownToRun(const std::string& bundleIdentifier) {
        auto center = Platform::find<DistributedNotificationCenter>();
        const std::optional<std::string> owner = center ? center->followedNameOwner(bundleIdentifier) : std::nullopt;
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(bundleIdentifier);
        if (it == entries_.end()) return false;
        if (owner && !owner->empty() && *owner == it->second.owner && !ended(it->second.process)) return true;
        close(it->second);
        entries_.erase(it);
        return false;
    }

    // `owner` owned the identifier before and after `pid` was found to be its
    // owning process.
    void remember(const std::string& bundleIdentifier, const std::string& owner, int pid) {
        const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (process < 0) return;
        std::lock_guard lock(mutex_);
        if (auto it = entries_.find(bundleIdentifier); it != entries_.end()) close(it->second);
        entries_[bundleIdentifier] = Entry{owner, process};
    }

    void forget(const std::string& bundleIdentifier) {
        std::lock_guard lock(mutex_);
        if (auto it = entries_.find(bundleIdentifier); it != entries_.end()) {
            close(it->second);
            entries_.erase(it);
        }
    }

private:
    struct Entry {
        std::string owner;
        int process = -1;  // pidfd
    };
    static bool ended(int process) {
        pollfd ready{process, POLLIN, 0};
        return ::poll(&ready, 1, 0) != 0;  // readable once it ended (an error counts as ended)
    }
    static void close(Entry& entry) {
        if (entry.process >= 0) ::close(entry.process);
        entry.process = -1;
    }

    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

// The text's leading number, as a single-precision value; 0 when it has none.
float floatValue(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.remove_prefix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '.')) return 0;
    float value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) value = HUGE_VALF;
    else if (ec != std::errc()) return 0;
    (void)end;
    return negative ? -value : value;
}

void processApplicationResponse(const std::shared_ptr<NUVRelayState>& state,
                                const DistributedNotification& notification) {
    if (!notification.senderOwns(state->replierBundleIdentifier)) {
        HTTP_LOG_WARN("Ignoring reply on {} from {}: it does not own {}", notification.name, notification.sender,
                      state->replierBundleIdentifier);
        return;
    }
    if (state->finished.exchange(true)) return;
    std::string message;
    if (const plist::Value* value = plist::find(notification.userInfo, "message"))
        if (const std::string* text = value->string()) message = *text;
    HTTP_LOG_INFO("Received callback notification from desktop process: {}", notification.name);
    if (message.size() <= kLoggedReplyLimit) {
        HTTP_LOG_INFO("Response string is: {}", message);
    } else {
        HTTP_LOG_INFO("Response string is {} bytes long", message.size());
    }
    state->response->addDataAndFinish(std::move(message), true);
    state->stopObserving();
}

void processTimeout(const std::shared_ptr<NUVRelayState>& state) {
    if (state->finished.exchange(true)) return;
    HTTP_LOG_WARN("Response exceeded timeout limit, closing connection with client");
    HTTP_LOG_INFO("Creating error response: {}", NUVHTTPConnection::kTimeoutBody);
    state->response->addDataAndFinish(NUVHTTPConnection::kTimeoutBody, true);
    state->stopObserving();
}

// How often a relay without time-out checks that its program still owns its
// bus name.
constexpr auto kReplierCheckInterval = 1s;

// A relay without time-out waits for a reply only while the program it went
// to runs: once that program's bus name goes away (or passes to another
// instance, which never saw the request), the relay ends with the time-out
// answer. The owner is read on the main thread, where the bus calls belong.
void endWhenReplierGoes(const std::shared_ptr<NUVRelayState>& state) {
    std::weak_ptr<NUVRelayState> weak = state;
    Platform::runLoop().post([weak] {
        auto state = weak.lock();
        auto center = Platform::find<DistributedNotificationCenter>();
        if (!state || state->finished || !center || state->replierBundleIdentifier.empty()) return;
        const std::string owner = center->nameOwner(state->replierBundleIdentifier);
        // The timer ends itself once its relay is over, however that came.
        auto self = std::make_shared<RunLoop::TimerId>(0);
        const RunLoop::TimerId watch =
            Platform::runLoop().addRepeatingTimer(kReplierCheckInterval, kReplierCheckInterval, [weak, owner, self] {
                auto state = weak.lock();
                auto center = Platform::find<DistributedNotificationCenter>();
                if (!state || state->finished || !center) {
                    if (const auto id = std::exchange(*self, 0)) Platform::runLoop().cancelTimer(id);
                    return;
                }
                if (center->nameOwner(state->replierBundleIdentifier) == owner && !owner.empty()) return;
                RunningDestinations::shared().forget(state->replierBundleIdentifier);
                HTTP_LOG_WARN("{} no longer runs; ending the request that waited for its reply",
                              state->replierBundleIdentifier);
                processTimeout(state);
            });
        *self = watch;
        state->ownerWatch = watch;
        // Finished meanwhile: nothing will stop the watch but this.
        if (state->finished && state->ownerWatch.exchange(0) == watch) Platform::runLoop().cancelTimer(watch);
    });
}

// The administrator's "Domains" list as a request carries it: as stored, less
// the texts that are not UTF-8, which match no origin and which JSON cannot
// carry. Nothing when the server has no such list, or one with an entry JSON
// has no form for.
std::optional<nlohmann::json> forwardedDomains() {
    const std::optional<plist::Value> domains = UserDefaults::standard().object("Domains");
    const plist::Array* entries = domains ? domains->array() : nullptr;
    if (!entries) return std::nullopt;
    nlohmann::json list = nlohmann::json::array();
    std::size_t leftOut = 0;
    for (const plist::Value& entry : *entries) {
        if (const std::string* text = entry.string(); text && !isValidUtf8(*text)) {
            ++leftOut;
            continue;
        }
        auto converted = plistToJson(entry);
        if (!converted) return std::nullopt;
        list.push_back(std::move(*converted));
    }
    if (leftOut > 0) HTTP_LOG_WARN("Left out {} \"Domains\" entries that are not UTF-8 text", leftOut);
    return list;
}

std::optional<std::string> flatten(const NUVQueryParameters& parameters, std::string_view key) {
    auto it = parameters.find(key);
    if (it == parameters.end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::optional<NUVDestinationApplication> NUVHTTPConnection::destinationForAppName(
    const std::optional<std::string>& appName) {
    if (!appName || appName->empty()) return std::nullopt;
    const Folders& folders = Platform::folders();
    const std::filesystem::path suite = folders.applicationSupport() / "Nuv" / "Nuv Edit";
    auto is = [&](const char* token) { return NUVProcessHandler::namesEqualIgnoringCase(*appName, token); };
    if (is("NuvEdit") || is("NuvSmartCard"))
        return NUVDestinationApplication{"Nuv Edit", suite / "Nuv Edit.app", "NuvEdit", kNuvEditBundleIdentifier};
    if (is("NuvSync"))
        return NUVDestinationApplication{"Nuv Sync", folders.localApplications() / "Nuv Sync.app", "NuvSync",
                                         Platform::deployment().syncApplicationBundleIdentifier()};
    if (is("PostureCheck"))
        return NUVDestinationApplication{"Nuv Device Trust", suite / "Nuv Device Trust.app", "PostureCheck",
                                         kNuvDeviceTrustBundleIdentifier};
    return std::nullopt;
}

std::optional<std::string> NUVHTTPConnection::processNameForAppName(const std::optional<std::string>& appName) {
    if (auto destination = destinationForAppName(appName)) return destination->processName;
    return std::nullopt;
}

std::optional<std::string> NUVHTTPConnection::fullAppPathforAppName(const std::optional<std::string>& appName) {
    if (auto destination = destinationForAppName(appName)) return destination->bundlePath.string();
    return std::nullopt;
}

// Whether the destination runs and has finished launching. The owner of its
// bundle identifier on the session bus answers that without listing the
// user's processes; only where the bus names no owner of that name are they
// searched by name.
static bool destinationIsRunning(const NUVDestinationApplication& destination) {
    if (auto applications = Platform::find<RunningApplications>()) {
        auto center = Platform::find<DistributedNotificationCenter>();
        auto followed = [&] { return center ? center->followedNameOwner(destination.bundleIdentifier) : std::nullopt; };
        const std::optional<std::string> before = followed();
        if (auto owner = applications->applicationOwningBundleIdentifier(destination.bundleIdentifier);
            owner && NUVProcessHandler::namesEqualIgnoringCase(owner->localizedName, destination.processName)) {
            // Remembered only when the owner the center follows stayed the
            // same meanwhile, so that the process found is that owner's.
            if (before && !before->empty() && before == followed())
                RunningDestinations::shared().remember(destination.bundleIdentifier, *before, owner->processIdentifier);
            return true;
        }
    }
    return NUVProcessHandler::isAppRunningWithName(destination.processName);
}

std::optional<NUVDestinationApplication> NUVHTTPConnection::relayDestination(const HTTPRequest& request) {
    const std::string_view path = targetPath(request.target);
    if (path == "/identity_parameters") return destinationForAppName(std::string("PostureCheck"));
    return destinationForAppName(flatten(parseQueryParameters(request.target), "application"));
}

bool NUVHTTPConnection::answerMayWait(const HTTPRequest& request) {
    runningDestination_.clear();
    const std::string_view path = targetPath(request.target);
    if (path == "/status") return parseQueryParameters(request.target).count("application") > 0;
    if (request.method != "POST" ||
        (path != "/application_command" && path != "/application_request" && path != "/identity_parameters"))
        return false;
    const auto destination = relayDestination(request);
    if (!destination || !RunningDestinations::shared().knownToRun(destination->bundleIdentifier)) return true;
    runningDestination_ = destination->bundleIdentifier;
    return false;
}

bool NUVHTTPConnection::verifyAppLaunched(const std::string& appName) {
    const auto destination = destinationForAppName(appName);
    if (!destination) return false;
    if (destinationIsRunning(*destination)) return true;
    NUVProcessHandler::launchAppAtPath(destination->bundlePath.string());
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::this_thread::sleep_for(1s);
        if (destinationIsRunning(*destination)) return true;
    }
    return destinationIsRunning(*destination);
}

std::string NUVHTTPConnection::newReplyName() {
    static std::atomic<std::uint64_t> next{1};
    char hex[32];
    const auto value = next.fetch_add(1);
    auto [end, ec] = std::to_chars(hex, hex + sizeof hex, value, 16);
    (void)ec;
    return "NuvLocalServerNUVHTTPConnection0x" + std::string(hex, end);
}

std::string NUVHTTPConnection::registerCallback() {
    HTTP_LOG_TRACE(identifier_);
    HTTP_LOG_INFO("/application_command called!");
    HTTP_LOG_INFO("registering for distributed notification");
    auto state = std::make_shared<NUVRelayState>();
    state->replyName = newReplyName();
    const std::string token = isIdentityParametersCheck()
                                  ? std::string("PostureCheck")
                                  : flatten(parseQueryParameters(request_ ? request_->target : ""), "application")
                                        .value_or("");
    if (auto destination = destinationForAppName(token)) state->replierBundleIdentifier = destination->bundleIdentifier;
    HTTP_LOG_DEBUG("callbackObjectString is {}", state->replyName);
    if (auto center = Platform::find<DistributedNotificationCenter>()) {
        state->observer = center->addObserver(
            state->replyName, std::nullopt,
            [state](const DistributedNotification& notification) { processApplicationResponse(state, notification); });
    }
    pendingRelay_ = state;
    relays_.erase(std::remove_if(relays_.begin(), relays_.end(),
                                 [](const auto& relay) { return relay->finished.load(); }),
                  relays_.end());
    relays_.push_back(state);
    return state->replyName;
}

HTTPResponse NUVHTTPConnection::processRequestWithOrigin(const NUVHTTPOrigin& origin, const std::string& method) {
    HTTP_LOG_TRACE(identifier_);
    const std::string callbackName = registerCallback();
    asyncResponse_ = std::make_shared<NUVHTTPCORSAsyncDataResponse>(dataAvailable_, origin.origin(), method);
    pendingRelay_->response = asyncResponse_;
    if (auto error = forwardMessageToAppWithCallback(callbackName, origin)) {
        HTTP_LOG_ERROR("Error while processing request: {}", error->status);
        // Nothing was posted, so no reply can come: the observation ends now
        // instead of piling up on a connection that keeps failing.
        pendingRelay_->finished = true;
        pendingRelay_->stopObserving();
        asyncResponse_.reset();
        return *error;
    }
    return asyncResponse_;
}

std::optional<HTTPErrorResponse> NUVHTTPConnection::forwardMessageToAppWithCallback(const std::string& callbackName,
                                                                                   const NUVHTTPOrigin& origin) {
    HTTP_LOG_TRACE(identifier_);
    const NUVQueryParameters parameters = parseQueryParameters(request_ ? request_->target : "");
    const std::optional<std::string> token =
        isIdentityParametersCheck() ? std::optional<std::string>("PostureCheck") : flatten(parameters, "application");
    const std::optional<std::string> processName = processNameForAppName(token);
    HTTP_LOG_DEBUG("given app name '{}', found process name '{}'", token.value_or(""), processName.value_or(""));
    if (!processName) {
        NUVMetricsQueue::post([] { NuvToolsMetricsImpl::metricForEmptyMandatoryField("Command ApplicationName"); });
        HTTP_LOG_ERROR("Returning Error 500");
        return HTTPErrorResponse{500};
    }
    // Found running when the request arrived (without waiting), or running
    // once the launch and wait are over.
    const auto destination = destinationForAppName(*token);
    const bool knownRunning =
        destination && !runningDestination_.empty() && runningDestination_ == destination->bundleIdentifier;
    runningDestination_.clear();
    if (!knownRunning && !verifyAppLaunched(*token)) {
        HTTP_LOG_ERROR("Couldn't verify application {} is started", *processName);
        HTTP_LOG_ERROR("Returning Error 500");
        return HTTPErrorResponse{500};
    }
    const std::string body = request_ ? request_->body : std::string();
    if (body.empty() || !isValidUtf8(body)) {
        if (!body.empty()) HTTP_LOG_WARN("The request body is not UTF-8 text");
        HTTP_LOG_WARN("No application param found: can't send message on to application");
        NUVMetricsQueue::post([] { NuvToolsMetricsImpl::metricForEmptyMandatoryField("Command Body"); });
        HTTP_LOG_ERROR("Returning Error 500");
        return HTTPErrorResponse{500};
    }
    const std::string cut = body.substr(0, body.find('&'));
    std::string message = cut;
    if (std::optional<nlohmann::json> json = parseOutsideJson(cut)) {
        if (json->is_object()) {
            (*json)["origin"] = origin.origin();
            (*json)["require_consent"] = !origin.isNuvDomain();
            // Only the server's own "domains" goes on: where it sets none, the
            // page's is taken out.
            if (auto domains = forwardedDomains()) {
                (*json)["domains"] = std::move(*domains);
            } else {
                json->erase("domains");
            }
            if (hasIdentityParams(*json) && !isIdentityParametersCheck()) {
                HTTP_LOG_ERROR("Bad request for identity parameters");
                return HTTPErrorResponse{400};
            }
            // Only the object as written here goes on: the page's own text
            // would carry its own "origin" and "require_consent".
            std::optional<std::string> written = writeJson(*json, 2);
            if (!written) {
                HTTP_LOG_ERROR("Couldn't add extra fields to message");
                HTTP_LOG_ERROR("Returning Error 500");
                return HTTPErrorResponse{500};
            }
            message = std::move(*written);
        } else {
            HTTP_LOG_WARN("Couldn't add extra fields to message, forwarding message anyway.");
        }
    } else {
        HTTP_LOG_WARN("Message couldn't be parsed, forwarding message anyway.");
    }

    HTTP_LOG_INFO("Looking for timeout parameter");
    float seconds = 0.5f;
    if (auto it = parameters.find("timeout"); it != parameters.end() && it->second) seconds = floatValue(*it->second);
    if (seconds > 0 && Platform::hasRunLoop()) {
        HTTP_LOG_INFO("Timeout set to {:f}, scheduling Timer", seconds);
        const double milliseconds = std::ceil(static_cast<double>(seconds) * 1000.0);
        const auto delay = milliseconds >= static_cast<double>(kLongestTimeout.count())
                               ? kLongestTimeout
                               : std::chrono::milliseconds(static_cast<long long>(milliseconds));
        std::weak_ptr<NUVRelayState> weak = pendingRelay_;
        pendingRelay_->timeout = Platform::runLoop().addOneShotTimer(delay, [weak] {
            if (auto state = weak.lock()) {
                state->timeout = 0;  // fired: nothing to cancel
                processTimeout(state);
            }
        });
    }
    NUVAppMessenger::sendMessage(message, callbackName, *token);
    if (!(seconds > 0) && Platform::hasRunLoop()) endWhenReplierGoes(pendingRelay_);
    return std::nullopt;
}

void NUVHTTPConnection::removeFromNotificationCenter() {
    for (const auto& relay : relays_) {
        relay->stopObserving();
        if (relay->response) relay->response->connectionDidClose();
    }
    relays_.clear();
    pendingRelay_.reset();
}

void NUVHTTPConnection::connectionDidDie(const std::string& error) {
    if (!error.empty()) HTTP_LOG_ERROR("Socket disconnecting with error: {}", error);
    removeFromNotificationCenter();
    asyncResponse_.reset();
}

}  // namespace nuv
