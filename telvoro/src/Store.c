/*
 * Keeps records in a SQLite table and hands them out in batches for posting. telvoro_store_add
 * inserts a record and trims the table to the record and byte bounds; telvoro_store_next_batch
 * takes the oldest takeable rows, stamps `claimed` with the current time and returns their ids
 * with the JSON array to post; the caller then deletes them with telvoro_store_remove or clears
 * the stamp with telvoro_store_release. Each step is one BEGIN IMMEDIATE transaction, so programs
 * sharing the file do not take rows whose claim is still fresh.
 */
#include "Store.h"

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "BatchFormat.h"

struct TelvoroStore {
    sqlite3* db;
};

/* Writes "what: reason" into `error`, the reason coming from SQLite or, when `db` is null, "out of
   memory"; returns -1 so callers can return its result. */
static int fail(sqlite3* db, const char* what, char* error, size_t errorSize) {
    snprintf(error, errorSize, "%s: %s", what, db ? sqlite3_errmsg(db) : "out of memory");
    return -1;
}

static int exec(sqlite3* db, const char* sql, char* error, size_t errorSize) {
    if (sqlite3_exec(db, sql, NULL, NULL, NULL) != SQLITE_OK) return fail(db, sql, error, errorSize);
    return 0;
}

/* A failed COMMIT can leave the transaction open, so it is rolled back to end it before the next
   BEGIN. */
static int commit(sqlite3* db, char* error, size_t errorSize) {
    if (exec(db, "COMMIT", error, errorSize) == 0) return 0;
    sqlite3_exec(db, "ROLLBACK", NULL, NULL, NULL);
    return -1;
}

/* A database written before claims existed gets the column. */
static int add_claim_column(sqlite3* db, char* error, size_t errorSize) {
    /* The write lock comes before reading the layout, so two programs opening an old file cannot
       both find the column missing and both add it. */
    if (exec(db, "BEGIN IMMEDIATE", error, errorSize) != 0) return -1;
    sqlite3_stmt* info = NULL;
    int found = 0;
    int status = sqlite3_prepare_v2(db, "PRAGMA table_info(records)", -1, &info, NULL);
    while (status == SQLITE_OK && (status = sqlite3_step(info)) == SQLITE_ROW) {
        const unsigned char* column = sqlite3_column_text(info, 1);
        if (column && strcmp((const char*)column, "claimed") == 0) found = 1;
        /* Resetting status keeps the loop going; it ends with SQLITE_DONE after the last row, or
           with the error of a failed prepare or step, which the check below reports. */
        status = SQLITE_OK;
    }
    sqlite3_finalize(info);
    if (status != SQLITE_DONE) {
        fail(db, "reading the table layout", error, errorSize);
        sqlite3_exec(db, "ROLLBACK", NULL, NULL, NULL);
        return -1;
    }
    if (!found && exec(db, "ALTER TABLE records ADD COLUMN claimed INTEGER NOT NULL DEFAULT 0",
                       error, errorSize) != 0) {
        sqlite3_exec(db, "ROLLBACK", NULL, NULL, NULL);
        return -1;
    }
    return commit(db, error, errorSize);
}

/* Sets `claimed` of the batch's records to `value`, inside the caller's
 * transaction. */
static int set_claims(sqlite3* db, const TelvoroBatch* batch, int64_t value) {
    sqlite3_stmt* update = NULL;
    int ok = sqlite3_prepare_v2(db, "UPDATE records SET claimed = ?1 WHERE id = ?2", -1, &update,
                                NULL) == SQLITE_OK;
    for (size_t i = 0; ok && i < batch->count; ++i) {
        ok = sqlite3_bind_int64(update, 1, value) == SQLITE_OK &&
             sqlite3_bind_int64(update, 2, batch->ids[i]) == SQLITE_OK &&
             sqlite3_step(update) == SQLITE_DONE && sqlite3_reset(update) == SQLITE_OK;
    }
    sqlite3_finalize(update);
    return ok ? 0 : -1;
}

TelvoroStore* telvoro_store_open(const char* path, char* error, size_t errorSize) {
    if (!path || !*path) {
        snprintf(error, errorSize, "no database path");
        return NULL;
    }
    sqlite3* db = NULL;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path, &db, flags, NULL) != SQLITE_OK) {
        fail(db, "opening the database", error, errorSize);
        sqlite3_close(db);
        return NULL;
    }
    /* Programs that share the metrics folder share the database. */
    sqlite3_busy_timeout(db, 10000);
    /* AUTOINCREMENT never reuses an id, so id order is insertion order and "ORDER BY id" means
       oldest first. For a new table the column check below finds `claimed` and changes nothing. */
    if (exec(db,
             "CREATE TABLE IF NOT EXISTS records ("
             " id INTEGER PRIMARY KEY AUTOINCREMENT,"
             " name TEXT NOT NULL,"
             " record TEXT NOT NULL,"
             " stored INTEGER NOT NULL DEFAULT (strftime('%s','now')),"
             " claimed INTEGER NOT NULL DEFAULT 0)",
             error, errorSize) != 0 ||
        add_claim_column(db, error, errorSize) != 0) {
        sqlite3_close(db);
        return NULL;
    }
    TelvoroStore* store = calloc(1, sizeof *store);
    if (!store) {
        snprintf(error, errorSize, "out of memory");
        sqlite3_close(db);
        return NULL;
    }
    store->db = db;
    return store;
}

void telvoro_store_close(TelvoroStore* store) {
    if (!store) return;
    sqlite3_close(store->db);
    free(store);
}

int telvoro_store_add(TelvoroStore* store, const char* name, const char* recordJson,
                      int32_t maxRecords, int64_t maxBytes, int64_t* dropped, char* error,
                      size_t errorSize) {
    sqlite3* db = store->db;
    sqlite3_stmt* insert = NULL;
    sqlite3_stmt* trim = NULL;
    sqlite3_stmt* trimBytes = NULL;
    *dropped = 0;
    if (exec(db, "BEGIN IMMEDIATE", error, errorSize) != 0) return -1;
    /* SQLITE_STATIC is enough because both texts outlive the statement, finalized before
       returning. */
    int ok = sqlite3_prepare_v2(db, "INSERT INTO records (name, record) VALUES (?1, ?2)", -1,
                                &insert, NULL) == SQLITE_OK &&
             sqlite3_bind_text(insert, 1, name, -1, SQLITE_STATIC) == SQLITE_OK &&
             sqlite3_bind_text(insert, 2, recordJson, -1, SQLITE_STATIC) == SQLITE_OK &&
             sqlite3_step(insert) == SQLITE_DONE;
    /* Keeps the newest `maxRecords` rows, claimed or not, the new one included: with 5 stored and
       a bound of 5, adding one deletes the lowest id and sets `dropped` to 1. */
    if (ok && maxRecords > 0) {
        ok = sqlite3_prepare_v2(db,
                                "DELETE FROM records WHERE id NOT IN"
                                " (SELECT id FROM records ORDER BY id DESC LIMIT ?1)",
                                -1, &trim, NULL) == SQLITE_OK &&
             sqlite3_bind_int(trim, 1, maxRecords) == SQLITE_OK &&
             sqlite3_step(trim) == SQLITE_DONE;
        if (ok) *dropped = sqlite3_changes(db);
    }
    /* Example with maxBytes 100 and rows of 40, 30 and 50 bytes from the newest back: running sums
       40, 70, 120, so only the oldest row goes; `dropped` adds both trims. */
    if (ok && maxBytes > 0) {
        /* The newest records whose sizes, added from the newest back, stay
         * within the bound are kept. */
        ok = sqlite3_prepare_v2(db,
                                "DELETE FROM records WHERE id IN (SELECT id FROM"
                                " (SELECT id, SUM(length(CAST(name AS BLOB)) + length(CAST(record AS BLOB)))"
                                " OVER (ORDER BY id DESC) AS kept FROM records) WHERE kept > ?1)",
                                -1, &trimBytes, NULL) == SQLITE_OK &&
             sqlite3_bind_int64(trimBytes, 1, maxBytes) == SQLITE_OK &&
             sqlite3_step(trimBytes) == SQLITE_DONE;
        if (ok) *dropped += sqlite3_changes(db);
    }
    if (!ok) fail(db, "storing a record", error, errorSize);
    sqlite3_finalize(insert);
    sqlite3_finalize(trim);
    sqlite3_finalize(trimBytes);
    if (!ok) {
        sqlite3_exec(db, "ROLLBACK", NULL, NULL, NULL);
        return -1;
    }
    return commit(db, error, errorSize);
}

int telvoro_store_next_batch(TelvoroStore* store, int32_t maxRecords, TelvoroBatch* batch,
                             char* error, size_t errorSize) {
    sqlite3* db = store->db;
    sqlite3_stmt* select = NULL;
    memset(batch, 0, sizeof *batch);
    const int64_t now = (int64_t)time(NULL);
    /* Taking and claiming are one transaction: another program's collector
     * sees the records either unclaimed before it or claimed after it. */
    if (exec(db, "BEGIN IMMEDIATE", error, errorSize) != 0) return -1;
    /* A row is takeable when `claimed` is 0 or at least TELVORO_CLAIM_SECONDS old; 0 passes while
       the clock reads more than that many seconds since the epoch. A LIMIT of -1 is SQLite's no
       limit. */
    if (sqlite3_prepare_v2(db,
                           "SELECT id, record FROM records WHERE claimed <= ?2 OR claimed > ?3"
                           " ORDER BY id LIMIT ?1",
                           -1, &select, NULL) != SQLITE_OK ||
        sqlite3_bind_int(select, 1, maxRecords > 0 ? maxRecords : -1) != SQLITE_OK ||
        sqlite3_bind_int64(select, 2, now - TELVORO_CLAIM_SECONDS) != SQLITE_OK ||
        /* a claim dated ahead of the clock came from a clock set back */
        sqlite3_bind_int64(select, 3, now + TELVORO_CLAIM_SECONDS) != SQLITE_OK) {
        sqlite3_finalize(select);
        fail(db, "reading records", error, errorSize);
        sqlite3_exec(db, "ROLLBACK", NULL, NULL, NULL);
        return -1;
    }
    TelvoroText payload = {0};
    size_t capacity = 0;
    int status;
    telvoro_batch_begin(&payload);
    while ((status = sqlite3_step(select)) == SQLITE_ROW) {
        /* The id array starts at 64 entries and doubles; a failed allocation marks the payload
           failed and stops reading. */
        if (batch->count == capacity) {
            capacity = capacity ? capacity * 2 : 64;
            int64_t* grown = realloc(batch->ids, capacity * sizeof *grown);
            if (!grown) {
                payload.failed = 1;
                break;
            }
            batch->ids = grown;
        }
        batch->ids[batch->count++] = sqlite3_column_int64(select, 0);
        const unsigned char* record = sqlite3_column_text(select, 1);
        /* A null text is written as {} so the array still parses. */
        telvoro_batch_add(&payload, record ? (const char*)record : "{}");
    }
    telvoro_batch_end(&payload);
    /* After the memory break, status is still SQLITE_ROW, so ROW counts as no read error;
       `payload.failed` covers that case, and the message then says out of memory. */
    int failed = payload.failed || (status != SQLITE_DONE && status != SQLITE_ROW);
    if (failed) fail(payload.failed ? NULL : db, "reading records", error, errorSize);
    sqlite3_finalize(select);
    /* Stamping each taken row with `now` keeps it from being offered again until the claim ages
       out or is released. With no rows: count 0, payload "[]", nothing stamped, and the call
       succeeds. */
    if (!failed && set_claims(db, batch, now) != 0) {
        fail(db, "claiming records", error, errorSize);
        failed = 1;
    }
    if (failed) {
        sqlite3_exec(db, "ROLLBACK", NULL, NULL, NULL);
        telvoro_text_free(&payload);
        telvoro_batch_free(batch);
        return -1;
    }
    if (commit(db, error, errorSize) != 0) {
        telvoro_text_free(&payload);
        telvoro_batch_free(batch);
        return -1;
    }
    /* The caller now owns `ids` and `payload` and frees both with telvoro_batch_free. */
    batch->payload = payload.data;
    return 0;
}

int telvoro_store_release(TelvoroStore* store, const TelvoroBatch* batch, char* error,
                          size_t errorSize) {
    sqlite3* db = store->db;
    if (exec(db, "BEGIN IMMEDIATE", error, errorSize) != 0) return -1;
    /* A stamp of 0 makes the rows takeable at once instead of after the claim ages out. */
    if (set_claims(db, batch, 0) != 0) {
        fail(db, "releasing records", error, errorSize);
        sqlite3_exec(db, "ROLLBACK", NULL, NULL, NULL);
        return -1;
    }
    return commit(db, error, errorSize);
}

int telvoro_store_remove(TelvoroStore* store, const TelvoroBatch* batch, char* error,
                         size_t errorSize) {
    sqlite3* db = store->db;
    sqlite3_stmt* remove = NULL;
    if (exec(db, "BEGIN IMMEDIATE", error, errorSize) != 0) return -1;
    /* Deleting by id leaves rows added since the batch was taken; an id already gone deletes
       nothing and is no error. */
    int ok = sqlite3_prepare_v2(db, "DELETE FROM records WHERE id = ?1", -1, &remove, NULL) ==
             SQLITE_OK;
    for (size_t i = 0; ok && i < batch->count; ++i) {
        ok = sqlite3_bind_int64(remove, 1, batch->ids[i]) == SQLITE_OK &&
             sqlite3_step(remove) == SQLITE_DONE && sqlite3_reset(remove) == SQLITE_OK;
    }
    if (!ok) fail(db, "removing posted records", error, errorSize);
    sqlite3_finalize(remove);
    if (!ok) {
        sqlite3_exec(db, "ROLLBACK", NULL, NULL, NULL);
        return -1;
    }
    return commit(db, error, errorSize);
}

void telvoro_batch_free(TelvoroBatch* batch) {
    free(batch->ids);
    free(batch->payload);
    /* Zeroing means a second call frees only null pointers. */
    memset(batch, 0, sizeof *batch);
}
