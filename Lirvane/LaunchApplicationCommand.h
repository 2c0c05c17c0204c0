#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace nuv {

class DistributedNotifications;

// The open performance dictionary of one request: text keys, made by the
// intake, filled by the launch command and the download, read by the open
// performance metric.
using OpenPerformanceDictionary = nlohmann::json;

// The launch-application command as the intake reaches it: every request that
// carries "command_type" goes here with its reply name and its open
// performance dictionary. It runs on the main thread inside the intake's
// handler, checks and decodes the request, answers through the intake's reply
// operations (to the requester of the request being handled), and keeps the
// main thread until the work before the download is done.
class LaunchApplicationCommand {
public:
    virtual ~LaunchApplicationCommand() = default;

    virtual void executeLaunchApplicationCommandWithRequestDataDictionary(
        DistributedNotifications& intake, const nlohmann::json& request, const std::string& callbackName,
        OpenPerformanceDictionary openPerformance) = 0;
};

}  // namespace nuv
