#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

namespace nuv {

// Where the notification manager writes its log lines. Each operation takes
// the message and the caller's position (source file, line, function);
// callers write `logger.info("text")` and their own position is filled in,
// the function as its qualified name ("NotificationManager::addNotification";
// inside a lambda, the function that holds it).
class ComponentLogger {
public:
    virtual ~ComponentLogger() = default;

    virtual void info(const std::string& message, const std::string& file, std::int32_t line,
                      const std::string& function) = 0;
    virtual void error(const std::string& message, const std::string& file, std::int32_t line,
                       const std::string& function) = 0;
    virtual void warn(const std::string& message, const std::string& file, std::int32_t line,
                      const std::string& function) = 0;
    virtual void debug(const std::string& message, const std::string& file, std::int32_t line,
                       const std::string& function) = 0;

    // The same operations at the caller's position, handed on unchanged.
    void info(const std::string& message, std::source_location at = std::source_location::current()) {
        info(message, at.file_name(), line(at), functionName(at));
    }
    void error(const std::string& message, std::source_location at = std::source_location::current()) {
        error(message, at.file_name(), line(at), functionName(at));
    }
    void warn(const std::string& message, std::source_location at = std::source_location::current()) {
        warn(message, at.file_name(), line(at), functionName(at));
    }
    void debug(const std::string& message, std::source_location at = std::source_location::current()) {
        debug(message, at.file_name(), line(at), functionName(at));
    }

    // The qualified name in a compiler's full signature of a function: no
    // return type, parameters or lambda, and our own namespace left out
    // ("void nuv::A::f(int)::<lambda()>" gives "A::f").
    static std::string qualifiedName(std::string_view signature);

private:
    static std::int32_t line(const std::source_location& at) { return static_cast<std::int32_t>(at.line()); }
    static std::string functionName(const std::source_location& at) { return qualifiedName(at.function_name()); }
};

}  // namespace nuv
