/* The collector: configuration, the record and flush entry points, and the
 * thread that posts stored records. */

#include "telvoro/Telvoro.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "BatchFormat.h"
#include "Store.h"

/* One running collector: copies of the configuration texts, the callbacks with their context, the
   posting parameters, and the store with the poster thread's signalling state. The texts and the
   store belong to it and free_collector releases them. */
typedef struct Collector {
    char* deviceId;
    char* applicationId;
    char* applicationName;
    char* applicationVersion;
    char* url;
    TelvoroHttpPostCallback httpPost;
    TelvoroLogCallback log;
    void* context;
    /* Zero or less means no timed posts: the poster then wakes only for FlushMetrics and shutdown. */
    int32_t postIntervalSeconds;
    /* Delay before the first timed round; zero or less makes the first round due as soon as the
       thread runs. */
    int32_t initialPostDelaySeconds;
    /* Passed as the batch bound to telvoro_store_next_batch, where zero means one batch of all
       unclaimed records. */
    int32_t postMaxRecords;
    /* Passed as the record bound to telvoro_store_add on every RecordMetric; zero leaves only the
       byte cap. */
    int32_t dbMaxRecords;

    TelvoroStore* store; /* guarded by g_mutex */
    pthread_cond_t wake; /* with g_mutex */
    pthread_t thread;
    /* Set only by shutdown_locked_lifecycle, and read by the poster before each wait and each
       batch. */
    int stop;            /* guarded by g_mutex */
    /* Set by FlushMetrics and cleared by the poster when a round begins, so any number of flushes
       asked for during a post add up to one more round. */
    int flushRequested;  /* guarded by g_mutex */
} Collector;

/* g_lifecycle serialises start and shutdown; g_mutex guards the running
 * collector and its store. Callbacks are never called with g_mutex held. */
static pthread_mutex_t g_lifecycle = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static Collector* g_collector = NULL;

/* Levels handed to the log callback, from least to most severe. */
enum { LOG_DEBUG = 0, LOG_INFO = 1, LOG_WARNING = 2, LOG_ERROR = 3 };

static void emit(TelvoroLogCallback log, void* context, int32_t level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

/* Formats into a fixed buffer, so messages longer than 767 bytes are cut off; does nothing without
   a log callback. */
static void emit(TelvoroLogCallback log, void* context, int32_t level, const char* format, ...) {
    if (!log) return;
    char message[768];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    log(context, level, message);
}

/* Returns null both for a null input and when allocation fails; InitializeTelvoro checks each copy
   against its input to tell these apart. */
static char* copy_text(const char* text) {
    if (!text) return NULL;
    size_t length = strlen(text) + 1;
    char* copy = malloc(length);
    if (copy) memcpy(copy, text, length);
    return copy;
}

/* Accepts null. The condition variable is not destroyed here: callers destroy it themselves once
   it has been initialised. */
static void free_collector(Collector* c) {
    if (!c) return;
    free(c->deviceId);
    free(c->applicationId);
    free(c->applicationName);
    free(c->applicationVersion);
    free(c->url);
    telvoro_store_close(c->store);
    free(c);
}

/* The deadline is on the monotonic clock, so changes to the wall clock neither hasten nor delay
   timed posts; the condition variable is set to the same clock. */
static struct timespec monotonic_after(int64_t seconds) {
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += (time_t)seconds;
    return at;
}

/* True once the monotonic clock is at or past `at`, comparing seconds first and nanoseconds only
   on a tie. */
static int reached(const struct timespec* at) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > at->tv_sec || (now.tv_sec == at->tv_sec && now.tv_nsec >= at->tv_nsec);
}

/* Gives a batch that was not posted back to the store and frees it. Called
 * without g_mutex. */
static void release_batch(Collector* c, TelvoroBatch* batch) {
    char error[512];
    pthread_mutex_lock(&g_mutex);
    const int released = telvoro_store_release(c->store, batch, error, sizeof error);
    pthread_mutex_unlock(&g_mutex);
    if (released != 0) {
        emit(c->log, c->context, LOG_ERROR, "Telvoro: cannot release records: %s", error);
    }
    /* The batch is freed whether or not the release succeeded; a failed release is only logged. */
    telvoro_batch_free(batch);
}

/* Posts batches until no unclaimed record is left, a post is refused or we
 * stop. Called without g_mutex. */
static void post_stored_records(Collector* c) {
    static const KeyValuePair headers[] = {
        {TELVORO_BATCH_CONTENT_TYPE_HEADER, TELVORO_BATCH_CONTENT_TYPE}, {NULL, NULL}};
    char error[512];
    /* Each pass takes one batch under g_mutex, posts it with the lock dropped so RecordMetric and
       FlushMetrics are not held up by the HTTP callback, then removes it under the lock again. */
    for (;;) {
        TelvoroBatch batch;
        pthread_mutex_lock(&g_mutex);
        /* Stop is checked before every batch, so shutdown waits at most for the post already in
           progress. */
        const int stopping = c->stop;
        const int status = stopping ? 0
                                    : telvoro_store_next_batch(c->store, c->postMaxRecords, &batch,
                                                               error, sizeof error);
        pthread_mutex_unlock(&g_mutex);
        if (stopping) return;
        if (status != 0) {
            emit(c->log, c->context, LOG_ERROR, "Telvoro: cannot read stored records: %s", error);
            return;
        }
        /* An empty batch is still freed, since next_batch filled it in. */
        if (batch.count == 0) {
            telvoro_batch_free(&batch);
            return;
        }
        /* Without a callback or URL the batch just taken goes straight back, so its records stay
           stored for a later post. */
        if (!c->httpPost || !c->url) {
            /* The count is saved first because release_batch frees the batch. */
            const size_t count = batch.count;
            release_batch(c, &batch);
            emit(c->log, c->context, LOG_WARNING,
                 "Telvoro: no HTTP callback or URL; %zu records stay stored", count);
            return;
        }
        const int32_t result = c->httpPost(c->context, c->url, batch.payload, headers);
        /* Any answer but 200 counts as refused, including 0 and other 2xx codes. The records go
           back and this round ends, so a failing server is tried again only on the next flush or
           interval. */
        if (result != 200) {
            const size_t count = batch.count;
            release_batch(c, &batch);
            emit(c->log, c->context, LOG_WARNING,
                 "Telvoro: post of %zu records answered %d; they stay stored", count, (int)result);
            return;
        }
        pthread_mutex_lock(&g_mutex);
        const int removed = telvoro_store_remove(c->store, &batch, error, sizeof error);
        pthread_mutex_unlock(&g_mutex);
        /* A failed removal leaves the posted records in the store, and the round ends rather than
           taking further batches. */
        if (removed != 0) {
            emit(c->log, c->context, LOG_ERROR, "Telvoro: cannot remove posted records: %s",
                 error);
            telvoro_batch_free(&batch);
            return;
        }
        emit(c->log, c->context, LOG_DEBUG, "Telvoro: posted %zu records", batch.count);
        telvoro_batch_free(&batch);
    }
}

/* Holds g_mutex except while posting, so every read of stop and flushRequested and every wait
   happens under the lock. */
static void* poster(void* argument) {
    Collector* c = argument;
    const int timed = c->postIntervalSeconds > 0;
    struct timespec next =
        monotonic_after(c->initialPostDelaySeconds > 0 ? c->initialPostDelaySeconds : 0);
    pthread_mutex_lock(&g_mutex);
    while (!c->stop) {
        /* A round runs when a flush was asked for or the timed deadline has passed. Otherwise the
           thread sleeps until the deadline or a broadcast, and the loop checks again after every
           wakeup, spurious ones included. */
        const int due = timed && reached(&next);
        if (!c->flushRequested && !due) {
            if (timed) {
                pthread_cond_timedwait(&c->wake, &g_mutex, &next);
            } else {
                pthread_cond_wait(&c->wake, &g_mutex);
            }
            continue;
        }
        c->flushRequested = 0;
        /* The next deadline counts from the start of this round: with a 60 s interval and a 5 s
           post, the next round starts 55 s after the post ends. A round run only for a flush
           leaves the deadline where it was. */
        if (due) next = monotonic_after(c->postIntervalSeconds);
        pthread_mutex_unlock(&g_mutex);
        post_stored_records(c);
        pthread_mutex_lock(&g_mutex);
    }
    pthread_mutex_unlock(&g_mutex);
    return NULL;
}

/* Must be called with g_lifecycle held. It unpublishes the collector under g_mutex so RecordMetric
   and FlushMetrics stop seeing it. It then joins the thread with g_mutex released, since the
   poster needs that lock to finish. Only after the join are the condition variable and the
   collector freed. */
static void shutdown_locked_lifecycle(void) {
    pthread_mutex_lock(&g_mutex);
    Collector* c = g_collector;
    g_collector = NULL;
    if (c) {
        c->stop = 1;
        pthread_cond_broadcast(&c->wake);
    }
    pthread_mutex_unlock(&g_mutex);
    if (!c) return;
    pthread_join(c->thread, NULL);
    pthread_cond_destroy(&c->wake);
    emit(c->log, c->context, LOG_INFO, "Telvoro: shut down");
    free_collector(c);
}

/* Any running collector is shut down first, even when the new configuration is then refused, so a
   failed call leaves no collector running. */
void InitializeTelvoro(const TelvoroConfiguration* configuration) {
    if (!configuration) return;
    pthread_mutex_lock(&g_lifecycle);
    shutdown_locked_lifecycle();

    TelvoroLogCallback log = configuration->log;
    void* context = configuration->context;
    if (configuration->structVersion != TELVORO_CONFIGURATION_VERSION) {
        emit(log, context, LOG_ERROR, "Telvoro: unknown configuration version %llu; not started",
             (unsigned long long)configuration->structVersion);
        pthread_mutex_unlock(&g_lifecycle);
        return;
    }
    Collector* c = calloc(1, sizeof *c);
    int ok = c != NULL;
    if (ok) {
        c->deviceId = copy_text(configuration->deviceId);
        c->applicationId = copy_text(configuration->applicationId);
        c->applicationName = copy_text(configuration->applicationName);
        c->applicationVersion = copy_text(configuration->applicationVersion);
        c->url = copy_text(configuration->metricCollectionUrl);
        c->httpPost = configuration->httpPost;
        c->log = log;
        c->context = context;
        c->postIntervalSeconds = configuration->postIntervalSeconds;
        c->initialPostDelaySeconds = configuration->initialPostDelaySeconds;
        c->postMaxRecords = configuration->postMaxRecords;
        c->dbMaxRecords = configuration->dbMaxRecords;
        /* A copy may be null only where its input was null; a null copy of a non-null input means
           allocation failed. */
        ok = (!configuration->deviceId || c->deviceId) &&
             (!configuration->applicationId || c->applicationId) &&
             (!configuration->applicationName || c->applicationName) &&
             (!configuration->applicationVersion || c->applicationVersion) &&
             (!configuration->metricCollectionUrl || c->url);
    }
    /* Stays as the reason when allocation failed; otherwise telvoro_store_open writes its own
       reason here. */
    char error[512] = "out of memory";
    if (ok) ok = (c->store = telvoro_store_open(configuration->databasePath, error, sizeof error)) != NULL;
    if (!ok) {
        emit(log, context, LOG_ERROR, "Telvoro: cannot start: %s", error);
        free_collector(c);
        pthread_mutex_unlock(&g_lifecycle);
        return;
    }

    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    /* The poster's timed wait takes a CLOCK_MONOTONIC deadline, so the condition variable must use
       that clock too. */
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&c->wake, &attributes);
    pthread_condattr_destroy(&attributes);
    const int started = pthread_create(&c->thread, NULL, poster, c);
    if (started != 0) {
        emit(log, context, LOG_ERROR, "Telvoro: cannot start its thread: %s", strerror(started));
        pthread_cond_destroy(&c->wake);
        free_collector(c);
        pthread_mutex_unlock(&g_lifecycle);
        return;
    }
    /* Published only once the thread runs, so callers never reach a collector whose thread failed
       to start. */
    pthread_mutex_lock(&g_mutex);
    g_collector = c;
    pthread_mutex_unlock(&g_mutex);
    emit(log, context, LOG_INFO, "Telvoro: started for %s %s, posting every %d s",
         c->applicationName ? c->applicationName : "(no name)",
         c->applicationVersion ? c->applicationVersion : "(no version)",
         (int)c->postIntervalSeconds);
    pthread_mutex_unlock(&g_lifecycle);
}

/* The JSON is built before g_mutex is taken, keeping the lock short. A failed build is reported
   only after the collector check, so nothing is logged while no collector runs. */
void RecordMetric(const char* sourceFile, const char* metricName, int32_t reserved0,
                  int32_t reserved1, const KeyValuePair* fields, const KeyValuePair* extraFields) {
    (void)sourceFile;
    (void)reserved0;
    (void)reserved1;
    char* record = telvoro_record_json(metricName, fields, extraFields);
    const int built = record != NULL;

    pthread_mutex_lock(&g_mutex);
    Collector* c = g_collector;
    if (!c) {
        pthread_mutex_unlock(&g_mutex);
        free(record);
        return;
    }
    /* The log callback and context are copied under the lock because a shutdown may free the
       collector as soon as g_mutex is released. */
    TelvoroLogCallback log = c->log;
    void* context = c->context;
    char error[512] = "";
    int64_t dropped = 0;
    int status = -1;
    if (record) {
        status = telvoro_store_add(c->store, metricName, record, c->dbMaxRecords,
                                   TELVORO_STORE_MAX_BYTES, &dropped, error,
                                   sizeof error);
    }
    pthread_mutex_unlock(&g_mutex);
    free(record);

    if (!metricName) {
        emit(log, context, LOG_ERROR, "Telvoro: a record without a name was dropped");
    } else if (status != 0) {
        emit(log, context, LOG_ERROR, "Telvoro: cannot store %s: %s", metricName,
             built ? error : "out of memory");
    } else if (dropped > 0) {
        emit(log, context, LOG_WARNING, "Telvoro: store full; dropped the %lld oldest records",
             (long long)dropped);
    }
}

/* Only asks for a round and wakes the poster; it returns without waiting for any post. */
void FlushMetrics(void) {
    pthread_mutex_lock(&g_mutex);
    if (g_collector) {
        g_collector->flushRequested = 1;
        pthread_cond_broadcast(&g_collector->wake);
    }
    pthread_mutex_unlock(&g_mutex);
}

void ShutdownTelvoro(void) {
    pthread_mutex_lock(&g_lifecycle);
    shutdown_locked_lifecycle();
    pthread_mutex_unlock(&g_lifecycle);
}
