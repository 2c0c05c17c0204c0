/*
 * Builds the JSON texts the collector stores and posts: a growing byte buffer, a JSON string
 * writer, the record writer and the batch helpers that wrap stored record texts in an array. Every
 * writer goes through telvoro_text_append, so after one failed allocation sets `failed`, each
 * later append does nothing and callers check `failed` once at the end.
 */
#include "BatchFormat.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

void telvoro_text_append(TelvoroText* text, const char* bytes, size_t length) {
    if (text->failed) return;
    /* The +1 leaves room for the NUL written after every append. Capacity starts at 128 and
       doubles: with length 120 and 20 bytes to add, 141 are needed, so 128 grows to 256. */
    if (text->length + length + 1 > text->capacity) {
        size_t capacity = text->capacity ? text->capacity : 128;
        while (capacity < text->length + length + 1) capacity *= 2;
        char* grown = realloc(text->data, capacity);
        if (!grown) {
            /* The old block stays in `data`, so telvoro_text_free still releases it. */
            text->failed = 1;
            return;
        }
        text->data = grown;
        text->capacity = capacity;
    }
    memcpy(text->data + text->length, bytes, length);
    text->length += length;
    text->data[text->length] = '\0';
}

void telvoro_text_append_string(TelvoroText* text, const char* string) {
    telvoro_text_append(text, string, strlen(string));
}

void telvoro_text_free(TelvoroText* text) {
    free(text->data);
    /* Zeroing leaves an empty text that is no longer failed and can be appended to again. */
    memset(text, 0, sizeof *text);
}

/* The length of the valid UTF-8 sequence at `s`, or 0 when it is not one. */
static size_t utf8_sequence_length(const unsigned char* s) {
    unsigned char c = s[0];
    if (c < 0x80) return 1;
    size_t length;
    uint32_t code;
    /* Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and bytes above 0xF4 only
       code points past U+10FFFF, so the ranges leave them out. */
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        code = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        code = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        code = c & 0x07u;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((s[i] & 0xC0u) != 0x80u) return 0; /* also stops at the closing NUL */
        code = (code << 6) | (s[i] & 0x3Fu);
    }
    /* Rejects overlong three- and four-byte forms, code points past U+10FFFF and UTF-16
       surrogates; E0 80 80 decodes to 0, below 0x800, so it is rejected. */
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

void telvoro_text_append_json_string(TelvoroText* text, const char* string) {
    static const char hex[] = "0123456789abcdef";
    const unsigned char* s = (const unsigned char*)string;
    telvoro_text_append(text, "\"", 1);
    while (*s) {
        unsigned char c = *s;
        switch (c) {
            case '"': telvoro_text_append(text, "\\\"", 2); ++s; continue;
            case '\\': telvoro_text_append(text, "\\\\", 2); ++s; continue;
            case '\b': telvoro_text_append(text, "\\b", 2); ++s; continue;
            case '\f': telvoro_text_append(text, "\\f", 2); ++s; continue;
            case '\n': telvoro_text_append(text, "\\n", 2); ++s; continue;
            case '\r': telvoro_text_append(text, "\\r", 2); ++s; continue;
            case '\t': telvoro_text_append(text, "\\t", 2); ++s; continue;
            default: break;
        }
        if (c < 0x20) {
            char escaped[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0x0F]};
            telvoro_text_append(text, escaped, sizeof escaped);
            ++s;
            continue;
        }
        /* Each rejected byte is replaced alone: E0 80 80 gives U+FFFD for E0, then one more for
           each 80, which starts no sequence, three in all. */
        size_t length = utf8_sequence_length(s);
        if (length == 0) {
            telvoro_text_append(text, "\xEF\xBF\xBD", 3);
            ++s;
        } else {
            telvoro_text_append(text, (const char*)s, length);
            s += length;
        }
    }
    telvoro_text_append(text, "\"", 1);
}

static int key_written(const char** keys, size_t count, const char* key) {
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(keys[i], key) == 0) return 1;
    }
    return 0;
}

static size_t pair_count(const KeyValuePair* pairs) {
    size_t count = 0;
    while (pairs && pairs[count].key && pairs[count].value) ++count;
    return count;
}

char* telvoro_record_json(const char* metricName, const KeyValuePair* fields,
                          const KeyValuePair* extraFields) {
    if (!metricName) return NULL;
    const size_t fieldCount = pair_count(fields);
    const size_t extraCount = pair_count(extraFields);
    /* One slot for "name" plus one per pair is enough, since each key is stored at most once; the
       slots point at the caller's keys, valid during this call. */
    const char** keys = malloc(sizeof(char*) * (1 + fieldCount + extraCount));
    if (!keys) return NULL;
    size_t written = 0;
    TelvoroText text = {0};

    telvoro_text_append(&text, "{", 1);
    telvoro_text_append_json_string(&text, TELVORO_RECORD_NAME_KEY);
    telvoro_text_append(&text, ":", 1);
    telvoro_text_append_json_string(&text, metricName);
    keys[written++] = TELVORO_RECORD_NAME_KEY;

    const KeyValuePair* lists[2] = {fields, extraFields};
    const size_t counts[2] = {fieldCount, extraCount};
    for (size_t list = 0; list < 2; ++list) {
        for (size_t i = 0; i < counts[list]; ++i) {
            const KeyValuePair* pair = &lists[list][i];
            /* The first value wins: fields a=1 and extra fields a=2, b=3 give
               {"name":"X","a":"1","b":"3"}. */
            if (key_written(keys, written, pair->key)) continue;
            keys[written++] = pair->key;
            telvoro_text_append(&text, ",", 1);
            telvoro_text_append_json_string(&text, pair->key);
            telvoro_text_append(&text, ":", 1);
            telvoro_text_append_json_string(&text, pair->value);
        }
    }
    telvoro_text_append(&text, "}", 1);
    free(keys);
    /* Memory is checked only here, since each append after a failure did nothing. */
    if (text.failed) {
        telvoro_text_free(&text);
        return NULL;
    }
    return text.data;
}

void telvoro_batch_begin(TelvoroText* batch) { telvoro_text_append(batch, "[", 1); }

void telvoro_batch_add(TelvoroText* batch, const char* recordJson) {
    /* A length of 1 means only "[" is written, so the first record gets no comma. */
    if (batch->length > 1) telvoro_text_append(batch, ",", 1);
    telvoro_text_append_string(batch, recordJson);
}

void telvoro_batch_end(TelvoroText* batch) { telvoro_text_append(batch, "]", 1); }
