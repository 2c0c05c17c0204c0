#ifndef TELVORO_STORE_H
#define TELVORO_STORE_H

/* The collector's SQLite store: one table of records, oldest first. */

#include <stddef.h>
#include <stdint.h>

typedef struct TelvoroStore TelvoroStore;

/* Records taken for one post: their ids and the batch text. */
typedef struct TelvoroBatch {
    int64_t* ids;
    size_t count;
    char* payload;
} TelvoroBatch;

/* Opens (creating when missing) the database at `path`. On failure returns
 * null and writes the reason into `error`. */
TelvoroStore* telvoro_store_open(const char* path, char* error, size_t errorSize);
void telvoro_store_close(TelvoroStore* store);

/* The most bytes of names and records the store keeps, whatever the record
 * bound: the oldest records go first. */
#define TELVORO_STORE_MAX_BYTES (4 * 1024 * 1024)

/* Adds a record; with `maxRecords` > 0 the oldest records beyond that many go,
 * and with `maxBytes` > 0 the oldest records go until the names and records
 * kept hold at most that many bytes. Returns 0, or -1 with the reason in
 * `error`. `dropped` receives how many records the bounds removed. */
int telvoro_store_add(TelvoroStore* store, const char* name, const char* recordJson,
                      int32_t maxRecords, int64_t maxBytes, int64_t* dropped, char* error,
                      size_t errorSize);

/* How long a batch taken for a post stays claimed when its taker neither
 * removes nor releases it (it died mid-post): then it is offered again. */
#define TELVORO_CLAIM_SECONDS 300

/* The oldest records that no other store handle has claimed (the programs that
 * share the database each run a collector), at most `maxRecords` of them when
 * that is > 0, as one batch (count 0 when there is none). The batch's records
 * are claimed until they are removed or released, so a concurrent post never
 * sends them twice. Returns 0, or -1 with `error`. */
int telvoro_store_next_batch(TelvoroStore* store, int32_t maxRecords, TelvoroBatch* batch,
                             char* error, size_t errorSize);

/* Gives the batch's records back for a later post (the post was refused).
 * Returns 0, or -1 with `error`. */
int telvoro_store_release(TelvoroStore* store, const TelvoroBatch* batch, char* error,
                          size_t errorSize);

/* Removes exactly the batch's records. Returns 0, or -1 with `error`. */
int telvoro_store_remove(TelvoroStore* store, const TelvoroBatch* batch, char* error,
                         size_t errorSize);

void telvoro_batch_free(TelvoroBatch* batch);

#endif
