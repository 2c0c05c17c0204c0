/*
 * Test scaffolding that runs the smart-card entry over fake tokens and records every metric it
 * emits. SmartCardFixture installs its FakeSmartCardPlatform as the process-wide smart-card
 * platform in SetUp and removes it in TearDown. Tests seed tokens through addToken and identity,
 * then call run, which builds a fresh wrapper over the shared RecordingSmartCardMetrics. records
 * and totalTimes grow in step for command metrics only, so tests can compare records exactly while
 * the timing varies.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Lirvane/SmartCard/NuvSmartCardWrapper.h"
#include "Lirvane/SmartCard/SmartCardMetrics.h"
#include "platform/Platform.h"
#include "platform/testing/FakeSecurityAPI.h"

namespace nuv::testing {

// Every smart-card metric, as "<kind>|<a>|<b>[|<c>]" (the time left out).
class RecordingSmartCardMetrics final : public SmartCardMetricsWrapperProtocol {
public:
    std::vector<std::string> records;
    std::vector<std::string> totalTimes;
    void recordCommandMetric(const std::string& type, const std::string& result, const std::string& details,
                             const std::string& totalTime) override {
        // The total time goes to totalTimes instead of the joined text, so an expected record
        // never depends on timing.
        records.push_back("command|" + type + "|" + result + "|" + details);
        totalTimes.push_back(totalTime);
    }
    void recordAvailableReadersMetric(const std::string& result, const std::string& details) override {
        records.push_back("readers|" + result + "|" + details);
    }
    void recordUnexpectedExceptionMetric(const std::string& location, const std::string& details) override {
        records.push_back("exception|" + location + "|" + details);
    }
};

// The entry over fake tokens, with its metrics recorded.
class SmartCardFixture : public ::testing::Test {
protected:
    // SetUp and TearDown bracket each test, so no later test or code in the process sees this
    // fixture's fake platform.
    void SetUp() override { Platform::set<security::SmartCardPlatform>(platform); }
    void TearDown() override { Platform::set<security::SmartCardPlatform>(nullptr); }

    // Each call builds a new wrapper, so no state is carried between requests except what the fake
    // platform and metrics hold.
    std::string run(const std::string& request) { return NuvSmartCardWrapper(metrics).executeCommand(request); }

    // One token with the given items.
    void addToken(const std::string& id, security::Array items, security::OSStatus status = 0) {
        // The id goes to the watcher's list and the token's answer is keyed by the same id; a
        // status of 0 is the default.
        platform->watcher->ids.push_back(id);
        platform->api->tokens[id] = {status, security::Value(std::move(items))};
    }
    static std::shared_ptr<FakeIdentity> identity(security::Data der, const char* keyType = security::kSecAttrKeyTypeRSA) {
        auto made = std::make_shared<FakeIdentity>();
        made->certificate->der = std::move(der);
        // Only the key type attribute is set; it defaults to RSA.
        made->key->attributes = security::Dictionary{{security::kSecAttrKeyType, keyType}};
        return made;
    }

    std::shared_ptr<FakeSmartCardPlatform> platform = std::make_shared<FakeSmartCardPlatform>();
    std::shared_ptr<RecordingSmartCardMetrics> metrics = std::make_shared<RecordingSmartCardMetrics>();
};

inline std::string errorAnswer(const std::string& message) {
    // Two-space indented JSON with one key, to match the entry's error answers byte for byte.
    return "{\n  \"errorMessage\": \"" + message + "\"\n}";
}

}  // namespace nuv::testing
