#pragma once

#include <semaphore.h>

#include <chrono>
#include <memory>
#include <string>

namespace nuv {

class DeviceIdLogger;

// The named POSIX semaphore (value 1) that serialises the device-identifier
// check between processes of all users. The wait is bounded: a holder that
// died never gives a named semaphore back, and an unbounded wait would hang
// every later start-up.
class SemaphoreWrapper {
public:
    static constexpr const char* defaultName = "/NuvDeviceIdSemaphore";
    static constexpr std::chrono::milliseconds defaultWaitLimit{10'000};

    explicit SemaphoreWrapper(std::shared_ptr<DeviceIdLogger> logger,
                              std::string name = defaultName,
                              std::chrono::milliseconds waitLimit = defaultWaitLimit);
    ~SemaphoreWrapper() = default;  // neither closes nor removes the semaphore
    SemaphoreWrapper(const SemaphoreWrapper&) = delete;
    SemaphoreWrapper& operator=(const SemaphoreWrapper&) = delete;

    // Opens the semaphore, creating it with value 1 when there is none.
    bool initialize();
    // Takes the semaphore; false when that failed or the wait ran out.
    bool lock();
    // Gives the semaphore back and closes this process's handle.
    void unlock();
    // Removes the semaphore's name from the system.
    void unlink();

    const std::string& name() const { return name_; }

private:
    std::shared_ptr<DeviceIdLogger> logger_;
    std::string name_;
    std::chrono::milliseconds waitLimit_;
    sem_t* semaphore_ = nullptr;
    bool closed_ = false;
};

}  // namespace nuv
