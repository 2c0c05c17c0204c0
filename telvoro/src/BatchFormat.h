#ifndef TELVORO_BATCH_FORMAT_H
#define TELVORO_BATCH_FORMAT_H

/*
 * The one definition of what the collector posts.
 *
 * A record is one flat JSON object, written compactly (no blanks):
 *   - first "name", holding the metric name;
 *   - then the record's fields, in the order given;
 *   - then its extra fields, in the order given.
 * A key already written keeps its first value: a field cannot replace "name",
 * and an extra field cannot replace a field. Every value is a JSON string.
 *
 * A batch is a JSON array of records, oldest first, joined by "," without
 * blanks:  [{"name":"Open_with","a":"1"},{"name":"AU"}]
 * It is posted with the one header "Content-Type: application/json".
 *
 * Texts are escaped as JSON requires: '"' and '\' as \" and \\; backspace,
 * form feed, line feed, carriage return and tab as \b \f \n \r \t; any other
 * byte below 0x20 as \u00XX (lower-case hex). Everything else, non-ASCII
 * included, passes through as UTF-8; a byte sequence that is not valid UTF-8
 * becomes U+FFFD, so a stored record always parses.
 */

#include <stddef.h>

#include "telvoro/Telvoro.h"

#define TELVORO_BATCH_CONTENT_TYPE_HEADER "Content-Type"
#define TELVORO_BATCH_CONTENT_TYPE "application/json"
#define TELVORO_RECORD_NAME_KEY "name"

/* A growing text; `failed` is set once an allocation failed. */
typedef struct TelvoroText {
    char* data;
    size_t length;
    size_t capacity;
    int failed;
} TelvoroText;

void telvoro_text_append(TelvoroText* text, const char* bytes, size_t length);
void telvoro_text_append_string(TelvoroText* text, const char* string);
/* Appends `string` as a quoted JSON string. */
void telvoro_text_append_json_string(TelvoroText* text, const char* string);
void telvoro_text_free(TelvoroText* text);

/* The record's JSON object as a new text (free it with free()); null when
 * memory ran out or `metricName` is null. */
char* telvoro_record_json(const char* metricName, const KeyValuePair* fields,
                          const KeyValuePair* extraFields);

/* Batches are built as "[" record ("," record)* "]". */
void telvoro_batch_begin(TelvoroText* batch);
void telvoro_batch_add(TelvoroText* batch, const char* recordJson);
void telvoro_batch_end(TelvoroText* batch);

#endif
