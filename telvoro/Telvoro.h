#ifndef TELVORO_H
#define TELVORO_H

/*
 * Telvoro: stores metric records in a local SQLite database, batches them and
 * posts them through the host's HTTP callback on a thread of its own.
 *
 * Every text is UTF-8 and NUL-terminated. Pointers handed in are read only
 * during the call: the collector copies what it keeps. All four functions may
 * be called from any thread, and any of them before InitializeTelvoro or after
 * ShutdownTelvoro, when they do nothing.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TELVORO_EXPORT __attribute__((visibility("default")))
#else
#define TELVORO_EXPORT
#endif

/* A key and its value; a list of pairs ends with a pair of two null pointers. */
typedef struct KeyValuePair {
    const char* key;
    const char* value;
} KeyValuePair;

/* Posts `payload` to `url` with the header list `headers`; returns 200 when the
 * peer accepted it, anything else when not. Called on the collector's thread;
 * `context` is the configuration's `context`. */
typedef int32_t (*TelvoroHttpPostCallback)(void* context, const char* url, const char* payload,
                                           const KeyValuePair* headers);

/* One log line: level 0 debug, 1 info, 2 warning, 3 error. */
typedef void (*TelvoroLogCallback)(void* context, int32_t level, const char* message);

/* The configuration record: 96 bytes, natural alignment. */
typedef struct TelvoroConfiguration {
    const char* deviceId;             /* 0: null when there is none */
    const char* applicationId;        /* 8 */
    const char* applicationName;      /* 16 */
    const char* applicationVersion;   /* 24 */
    const char* metricCollectionUrl;  /* 32 */
    const char* databasePath;         /* 40: the SQLite database file */
    TelvoroHttpPostCallback httpPost; /* 48 */
    TelvoroLogCallback log;           /* 56: null: no log lines */
    void* context;                    /* 64: handed back to both callbacks */
    int32_t postIntervalSeconds;      /* 72: <= 0: posts only on FlushMetrics */
    int32_t initialPostDelaySeconds;  /* 76 */
    int32_t postMaxRecords;           /* 80: most records per post; <= 0: no limit */
    int32_t dbMaxRecords;             /* 84: most records kept; <= 0: no limit */
    uint64_t structVersion;           /* 88: TELVORO_CONFIGURATION_VERSION */
} TelvoroConfiguration;

#define TELVORO_CONFIGURATION_VERSION 1u

/* Starts the collector; a collector already running is shut down first. */
TELVORO_EXPORT void InitializeTelvoro(const TelvoroConfiguration* configuration);

/* Stores one record. `reserved0` and `reserved1` are passed as 0 and 1 and not
 * otherwise used. Either list may be null (no fields). */
TELVORO_EXPORT void RecordMetric(const char* sourceFile, const char* metricName, int32_t reserved0,
                                 int32_t reserved1, const KeyValuePair* fields,
                                 const KeyValuePair* extraFields);

/* Asks the collector's thread to post everything stored now; returns at once. */
TELVORO_EXPORT void FlushMetrics(void);

/* Stops the collector's thread (waiting for a post under way) and closes the
 * database. Stored records stay for the next start. */
TELVORO_EXPORT void ShutdownTelvoro(void);

#ifdef __cplusplus
}
#endif

#endif
