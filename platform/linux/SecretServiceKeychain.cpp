/*
 * Stores and finds passwords in the desktop keyring over the Secret Service D-Bus API, through
 * libsecret. Each public operation turns a query into a GHashTable of string attributes, connects
 * to the service afresh, searches under one of two schemas, then reads, stores, relabels,
 * re-attributes or deletes the matching items. Generic items are keyed by service, account and
 * access group. Internet items are keyed by server, protocol, port, path and account, where absent
 * fields are left out of a query and so match any value. Every GLib failure passes through
 * translate(), which maps it to a KeychainStatus; lock and unlock act on the default collection.
 */
#include "platform/linux/SecretServiceKeychain.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/SessionBusProbe.h"

namespace nuv {
namespace {

// With SECRET_SCHEMA_NONE, libsecret also matches the schema name, so items stored under another
// schema are never found here; the entry with a null name ends the attribute list.
const SecretSchema* genericSchema() {
    // A function-local static is built once and lives for the whole process, so the pointer handed
    // to libsecret never dangles.
    static const SecretSchema schema = {
        "com.nuv.GenericPassword",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &schema;
}

// Port is an integer attribute; callers put it as decimal text, which is how libsecret takes
// integer attributes in a hash table.
const SecretSchema* internetSchema() {
    static const SecretSchema schema = {
        "com.nuv.InternetPassword",
        SECRET_SCHEMA_NONE,
        {{"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"protocol", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"port", SECRET_SCHEMA_ATTRIBUTE_INTEGER},
         {"path", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &schema;
}

// The one translation point from GLib's errors to ours: the call site names
// the libsecret call that failed. Frees `gerror`. NotAvailable means that this
// session has no keyring service: no Secret Service owns its name on the bus
// and none can be started there. A service that is there but answers with an
// error, or not in time, is an error of another kind.
Error translate(const char* callSite, GError* gerror) {
    // IO is the fallback for a null gerror and for any domain not handled below.
    std::int64_t status = KeychainStatus::IO;
    std::string text = "unknown error";
    if (gerror) {
        // A null message keeps the text "unknown error".
        text = gerror->message ? gerror->message : text;
        if (gerror->domain == SECRET_ERROR) {
            switch (gerror->code) {
            case SECRET_ERROR_IS_LOCKED: status = KeychainStatus::InteractionNotAllowed; break;
            case SECRET_ERROR_NO_SUCH_OBJECT: status = KeychainStatus::NoSuchKeychain; break;
            case SECRET_ERROR_ALREADY_EXISTS: status = KeychainStatus::DuplicateItem; break;
            case SECRET_ERROR_PROTOCOL: status = KeychainStatus::Decode; break;
            default: status = KeychainStatus::IO; break;
            }
        } else if (gerror->domain == G_DBUS_ERROR) {
            switch (gerror->code) {
            case G_DBUS_ERROR_UNKNOWN_OBJECT:
            case G_DBUS_ERROR_UNKNOWN_METHOD: status = KeychainStatus::NoSuchKeychain; break;
            case G_DBUS_ERROR_ACCESS_DENIED:
            case G_DBUS_ERROR_AUTH_FAILED: status = KeychainStatus::InteractionNotAllowed; break;
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            // No owner for the name means no service to reach or activate; time-outs and failed
            // activations fall to IO instead.
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER: status = KeychainStatus::NotAvailable; break;  // no service
            default: status = KeychainStatus::IO; break;  // time-outs, failed activations, ...
            }
        } else if (gerror->domain == G_IO_ERROR && gerror->code == G_IO_ERROR_CANCELLED) {
            status = KeychainStatus::UserCanceled;
        }
        // gerror is freed here, so no caller may read it after translating.
        g_error_free(gerror);
    }
    // For example, call site "secret_item_delete_sync" and message "x" give the text
    // "secret_item_delete_sync: x".
    return Error(KeychainErrorDomain, status, std::string(callSite) + ": " + text);
}

// Its result is what Error::report gives, and callers return it as their own, as in `ok ||
// fail(...)`.
bool fail(Error* out, const char* callSite, GError* gerror) {
    return Error::report(out, translate(callSite, gerror));
}

bool fail(Error* out, std::int64_t status) { return Error::report(out, keychainError(status)); }

// Deleter so unique_ptr drops a GObject reference rather than calling delete.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using ItemPtr = std::unique_ptr<SecretItem, GObjectUnref>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

// Keys and values are both freed with g_free, matching the g_strdup copies that put() inserts.
Attributes newAttributes() {
    return Attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
}

void put(GHashTable* table, const char* name, const std::string& value) {
    // Replace rather than insert: putting a name twice frees the old key and value and keeps the
    // new pair.
    g_hash_table_replace(table, g_strdup(name), g_strdup(value.c_str()));
}

std::string get(GHashTable* table, const char* name) {
    // An absent attribute and an empty one both read as ""; has() tells them apart.
    auto* value = static_cast<const char*>(g_hash_table_lookup(table, name));
    return value ? value : "";
}

bool has(GHashTable* table, const char* name) { return g_hash_table_contains(table, name); }

// All three attributes are always put, even empty ones, so an empty account matches only items
// whose account is empty.
Attributes genericAttributes(const GenericPasswordQuery& query) {
    Attributes table = newAttributes();
    put(table.get(), "service", query.service);
    put(table.get(), "account", query.account);
    put(table.get(), "accessGroup", query.accessGroup);
    return table;
}

// Only set fields are put: port 0 and absent fields are left out and match any stored value.
Attributes internetAttributes(const InternetPasswordQuery& query) {
    Attributes table = newAttributes();
    if (query.server) put(table.get(), "server", *query.server);
    if (query.account) put(table.get(), "account", *query.account);
    if (query.path) put(table.get(), "path", *query.path);
    if (query.port != 0) put(table.get(), "port", std::to_string(query.port));
    if (query.protocol) put(table.get(), "protocol", fourCharCodeText(*query.protocol));
    return table;
}

// Every call makes and releases its own service handle; nothing is cached in this file.
ServicePtr connect(Error* error) {
    // The bus was there and did not answer at start-up: no keyring service
    // is reachable, but tokens may well be kept in it.
    if (sessionBusDidNotAnswer()) {
        // IO rather than NotAvailable: the keyring cannot be reached now, yet it may hold items.
        Error::report(error, Error(KeychainErrorDomain, KeychainStatus::IO, kSessionBusDidNotAnswerText));
        return nullptr;
    }
    GError* gerror = nullptr;
    // No bus address, or a bus that cannot be reached: no keyring service in
    // this session. A bus that does not answer in time is an error of its
    // own. (GLib keeps the connection; libsecret takes the same.)
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &gerror);
    if (!bus) {
        // Computed before translate(), which frees gerror. A time-out from either domain maps to
        // IO; any other failure to reach the bus maps to NotAvailable, overriding translate's
        // code.
        const bool timedOut = gerror && ((gerror->domain == G_IO_ERROR && gerror->code == G_IO_ERROR_TIMED_OUT) ||
                                         (gerror->domain == G_DBUS_ERROR && (gerror->code == G_DBUS_ERROR_TIMEOUT ||
                                                                             gerror->code == G_DBUS_ERROR_TIMED_OUT ||
                                                                             gerror->code == G_DBUS_ERROR_NO_REPLY)));
        Error failure = translate("secret_service_get_sync", gerror);
        failure.code = timedOut ? KeychainStatus::IO : KeychainStatus::NotAvailable;
        Error::report(error, failure);
        return nullptr;
    }
    // SECRET_SERVICE_OPEN_SESSION opens a session for transferring secrets, which reading and
    // storing need.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &gerror);
    // Drops the reference from g_bus_get_sync; the shared connection itself stays with GLib.
    g_object_unref(bus);
    if (!service) {
        fail(error, "secret_service_get_sync", gerror);
        return nullptr;
    }
    return ServicePtr(service);
}

// The items that match; an empty list when none does. Null on failure.
std::unique_ptr<std::vector<ItemPtr>> search(const SecretSchema* schema, GHashTable* attributes,
                                             bool loadSecrets, bool all, Error* error) {
    ServicePtr service = connect(error);
    if (!service) return nullptr;
    // Without SECRET_SEARCH_ALL libsecret returns at most one match; LOAD_SECRETS fetches values
    // of unlocked items with the search.
    int flags = SECRET_SEARCH_NONE;
    if (loadSecrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    if (all) flags |= SECRET_SEARCH_ALL;
    GError* gerror = nullptr;
    GList* list = secret_service_search_sync(service.get(), schema, attributes,
                                             static_cast<SecretSearchFlags>(flags), nullptr, &gerror);
    if (gerror) {
        // Any partial list is freed along with the reference each element holds.
        g_list_free_full(list, g_object_unref);
        fail(error, "secret_service_search_sync", gerror);
        return nullptr;
    }
    auto items = std::make_unique<std::vector<ItemPtr>>();
    // The vector takes over each element's reference, so g_list_free releases only the links.
    for (GList* at = list; at; at = at->next) items->emplace_back(static_cast<SecretItem*>(at->data));
    g_list_free(list);
    return items;
}

// The one item of the query, or null with ItemNotFound (or the failure).
ItemPtr findOne(const SecretSchema* schema, GHashTable* attributes, bool loadSecrets, Error* error) {
    // all is false, so front() is the single match libsecret returned.
    auto items = search(schema, attributes, loadSecrets, false, error);
    if (!items) return nullptr;
    if (items->empty()) {
        fail(error, KeychainStatus::ItemNotFound);
        return nullptr;
    }
    return std::move(items->front());
}

std::optional<std::string> readSecret(SecretItem* item, Error* error) {
    // A locked item is not unlocked here; its secret is refused with InteractionNotAllowed.
    if (secret_item_get_locked(item)) {
        fail(error, KeychainStatus::InteractionNotAllowed);
        return std::nullopt;
    }
    SecretValue* value = secret_item_get_secret(item);
    // No loaded value, e.g. an item found without LOAD_SECRETS, is reported as Decode.
    if (!value) {
        fail(error, KeychainStatus::Decode);
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copied by length, so zero bytes inside the secret are kept; the copy outlives the unref
    // below.
    std::string secret(bytes, length);
    secret_value_unref(value);
    return secret;
}

std::string labelOf(SecretItem* item) {
    gchar* label = secret_item_get_label(item);
    std::string text = label ? label : "";
    g_free(label);
    return text;
}

bool storeNew(const SecretSchema* schema, GHashTable* attributes, const std::string& label,
              const std::string& password, Error* error) {
    // The handle only checks that the service is reachable, with connect's error mapping; it is
    // released at once and the store call finds the service itself.
    if (!connect(error)) return false;
    GError* gerror = nullptr;
    // libsecret updates an item whose attributes match exactly instead of adding one, which is why
    // the add methods search for duplicates first.
    if (!secret_password_storev_sync(schema, attributes, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                     password.c_str(), nullptr, &gerror))
        return fail(error, "secret_password_storev_sync", gerror);
    return true;
}

bool setSecret(SecretItem* item, const std::string& password, Error* error) {
    // Size is passed explicitly, so the secret need not be NUL-free.
    SecretValue* value = secret_value_new(password.data(), static_cast<gssize>(password.size()),
                                          "text/plain");
    GError* gerror = nullptr;
    const bool ok = secret_item_set_secret_sync(item, value, nullptr, &gerror);
    secret_value_unref(value);
    // Success short-circuits; only on failure is gerror translated and reported.
    return ok || fail(error, "secret_item_set_secret_sync", gerror);
}

bool setLabel(SecretItem* item, const std::string& label, Error* error) {
    GError* gerror = nullptr;
    return secret_item_set_label_sync(item, label.c_str(), nullptr, &gerror) ||
           fail(error, "secret_item_set_label_sync", gerror);
}

bool setAttributes(SecretItem* item, const SecretSchema* schema, GHashTable* attributes,
                   Error* error) {
    GError* gerror = nullptr;
    return secret_item_set_attributes_sync(item, schema, attributes, nullptr, &gerror) ||
           fail(error, "secret_item_set_attributes_sync", gerror);
}

bool deleteItem(SecretItem* item, Error* error) {
    GError* gerror = nullptr;
    return secret_item_delete_sync(item, nullptr, &gerror) ||
           fail(error, "secret_item_delete_sync", gerror);
}

Attributes attributesOf(SecretItem* item) { return Attributes(secret_item_get_attributes(item)); }

// Deletes an unlocked item without ever showing a prompt: the item's Delete
// method is called directly, and a prompt it asks for is dismissed (libsecret
// would run it). False, with InteractionNotAllowed then.
bool deleteWithoutPrompt(SecretItem* item, Error* error) {
    // A SecretItem is a GDBusProxy, so its bus name, object path and connection are used directly.
    GDBusProxy* proxy = G_DBUS_PROXY(item);
    GError* gerror = nullptr;
    GVariant* answer = g_dbus_proxy_call_sync(proxy, "Delete", g_variant_new("()"), G_DBUS_CALL_FLAGS_NONE, -1,
                                              nullptr, &gerror);
    if (!answer) return fail(error, "org.freedesktop.Secret.Item.Delete", gerror);
    const gchar* prompt = nullptr;
    // Delete answers with a prompt path; "/" means no prompt was needed and the item is gone.
    g_variant_get(answer, "(&o)", &prompt);
    const bool needsPrompt = prompt && std::string(prompt) != "/";
    if (needsPrompt) {
        // Dismissal is best effort: its result and any error are dropped.
        GVariant* dismissed = g_dbus_connection_call_sync(
            g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), prompt,
            "org.freedesktop.Secret.Prompt", "Dismiss", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            nullptr);
        if (dismissed) g_variant_unref(dismissed);
    }
    g_variant_unref(answer);
    // When a prompt was asked for, the item stays and the result is false with
    // InteractionNotAllowed.
    return !needsPrompt || fail(error, KeychainStatus::InteractionNotAllowed);
}


InternetPassword internetPasswordOf(SecretItem* item) {
    Attributes attributes = attributesOf(item);
    InternetPassword password;
    password.server = get(attributes.get(), "server");
    password.account = get(attributes.get(), "account");
    password.path = get(attributes.get(), "path");
    // An absent or non-numeric port reads as 0 through strtol.
    password.port = static_cast<std::int32_t>(std::strtol(get(attributes.get(), "port").c_str(), nullptr, 10));
    // Protocol text that does not parse becomes 0.
    password.protocol = fourCharCodeFromText(get(attributes.get(), "protocol")).value_or(0);
    password.label = labelOf(item);
    return password;
}

bool changeCollection(bool lock, Error* error) {
    ServicePtr service = connect(error);
    if (!service) return false;
    GError* gerror = nullptr;
    // A null collection without gerror means the default alias names no collection, reported as
    // NoSuchKeychain.
    SecretCollection* collection = secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &gerror);
    if (!collection) {
        if (gerror) return fail(error, "secret_collection_for_alias_sync", gerror);
        return fail(error, KeychainStatus::NoSuchKeychain);
    }
    // A one-link list on the stack: libsecret only reads it, and it is never freed.
    GList objects = {collection, nullptr, nullptr};
    const gint changed =
        lock ? secret_service_lock_sync(service.get(), &objects, nullptr, nullptr, &gerror)
             : secret_service_unlock_sync(service.get(), &objects, nullptr, nullptr, &gerror);
    g_object_unref(collection);
    if (gerror) return fail(error, lock ? "secret_service_lock_sync" : "secret_service_unlock_sync", gerror);
    // An unlock that changed nothing, such as a dismissed prompt, counts as UserCanceled; a lock
    // that changed nothing succeeds, since the collection may already be locked.
    if (changed < 1 && !lock) return fail(error, KeychainStatus::UserCanceled);
    return true;
}

}  // namespace

// --- generic passwords ------------------------------------------------------

bool SecretServiceKeychain::addGenericPassword(const GenericPassword& item, Error* error) {
    // The duplicate check comes first because storing matching attributes would otherwise
    // overwrite the existing item.
    Attributes attributes = genericAttributes(item.query());
    auto existing = search(genericSchema(), attributes.get(), false, false, error);
    if (!existing) return false;
    if (!existing->empty()) return fail(error, KeychainStatus::DuplicateItem);
    // An empty label falls back to the service name.
    return storeNew(genericSchema(), attributes.get(), item.label.empty() ? item.service : item.label,
                    item.password, error);
}

std::optional<GenericPassword> SecretServiceKeychain::copyGenericPassword(
    const GenericPasswordQuery& query, Error* error) {
    Attributes attributes = genericAttributes(query);
    // Secrets are loaded with the search so readSecret has a value to read.
    ItemPtr item = findOne(genericSchema(), attributes.get(), true, error);
    if (!item) return std::nullopt;
    std::optional<std::string> secret = readSecret(item.get(), error);
    if (!secret) return std::nullopt;
    GenericPassword password{query.service, query.account, query.accessGroup, labelOf(item.get()),
                             false, std::move(*secret)};
    wipeSecret(*secret);
    return password;
}

bool SecretServiceKeychain::updateGenericPassword(const GenericPasswordQuery& query,
                                                  const GenericPasswordChange& change,
                                                  Error* error) {
    Attributes attributes = genericAttributes(query);
    ItemPtr item = findOne(genericSchema(), attributes.get(), false, error);
    if (!item) return false;
    // Only service and account can change; accessGroup always stays as queried.
    GenericPasswordQuery renamed = query;
    if (change.service) renamed.service = *change.service;
    if (change.account) renamed.account = *change.account;
    // The clash is checked before anything changes, so a duplicate target leaves the item
    // untouched. A later step that fails still leaves earlier steps applied.
    if (renamed != query) {
        Attributes target = genericAttributes(renamed);
        auto clash = search(genericSchema(), target.get(), false, false, error);
        if (!clash) return false;
        if (!clash->empty()) return fail(error, KeychainStatus::DuplicateItem);
    }
    if (change.password && !setSecret(item.get(), *change.password, error)) return false;
    if (change.label && !setLabel(item.get(), *change.label, error)) return false;
    if (renamed != query) {
        // The full set is written, because setting attributes replaces every existing one.
        Attributes target = genericAttributes(renamed);
        if (!setAttributes(item.get(), genericSchema(), target.get(), error)) return false;
    }
    return true;
}

bool SecretServiceKeychain::deleteGenericPassword(const GenericPasswordQuery& query, Error* error) {
    Attributes attributes = genericAttributes(query);
    ItemPtr item = findOne(genericSchema(), attributes.get(), false, error);
    return item && deleteItem(item.get(), error);
}

std::optional<int> SecretServiceKeychain::deleteGenericPasswords(const std::string& service,
                                                                 const std::string& accessGroup, Error* error) {
    // No account attribute, so every account under this service and access group matches.
    Attributes attributes = newAttributes();
    put(attributes.get(), "service", service);
    put(attributes.get(), "accessGroup", accessGroup);
    // Searched without unlocking: items of a locked collection come back
    // locked, and stay so.
    auto items = search(genericSchema(), attributes.get(), false, true, error);
    if (!items) return std::nullopt;
    int deleted = 0;
    bool anyLocked = false;
    // Holds the last deletion failure only; an empty domain means no failure.
    Error failure;
    for (const ItemPtr& item : *items) {
        if (secret_item_get_locked(item.get())) {
            anyLocked = true;
        } else if (deleteWithoutPrompt(item.get(), &failure)) {
            ++deleted;
        }
    }
    // A locked item outranks any other failure in what is reported.
    if (anyLocked) failure = keychainError(KeychainStatus::InteractionNotAllowed);
    // Any failure gives nullopt even when some items were already deleted.
    if (!failure.domain.empty()) {
        Error::report(error, std::move(failure));
        return std::nullopt;
    }
    return deleted;
}

// --- internet passwords -----------------------------------------------------

bool SecretServiceKeychain::addInternetPassword(const InternetPassword& item, Error* error) {
    Attributes query = internetAttributes(item.query());
    // All matches are fetched because the query left out an empty path and port 0, which are
    // compared below.
    auto existing = search(internetSchema(), query.get(), false, true, error);
    if (!existing) return false;
    for (const ItemPtr& found : *existing) {
        Attributes attributes = attributesOf(found.get());
        // The query left out an empty path and port 0; compare them here.
        if (get(attributes.get(), "path") == item.path &&
            std::strtol(get(attributes.get(), "port").c_str(), nullptr, 10) == item.port)
            return fail(error, KeychainStatus::DuplicateItem);
    }
    Attributes attributes = newAttributes();
    put(attributes.get(), "server", item.server);
    put(attributes.get(), "account", item.account);
    // An empty path is stored as no attribute; the port is always stored, 0 included.
    if (!item.path.empty()) put(attributes.get(), "path", item.path);
    put(attributes.get(), "port", std::to_string(item.port));
    if (item.protocol != 0) put(attributes.get(), "protocol", fourCharCodeText(item.protocol));
    return storeNew(internetSchema(), attributes.get(), item.label.empty() ? item.server : item.label,
                    item.password, error);
}

std::optional<InternetPassword> SecretServiceKeychain::copyInternetPassword(
    const InternetPasswordQuery& query, Error* error) {
    Attributes attributes = internetAttributes(query);
    ItemPtr item = findOne(internetSchema(), attributes.get(), true, error);
    if (!item) return std::nullopt;
    std::optional<std::string> secret = readSecret(item.get(), error);
    if (!secret) return std::nullopt;
    InternetPassword password = internetPasswordOf(item.get());
    password.password = std::move(*secret);
    wipeSecret(*secret);
    return password;
}

bool SecretServiceKeychain::updateInternetPassword(const InternetPasswordQuery& query,
                                                   const InternetPasswordChange& change,
                                                   Error* error) {
    Attributes attributes = internetAttributes(query);
    ItemPtr item = findOne(internetSchema(), attributes.get(), false, error);
    if (!item) return false;
    if (change.password && !setSecret(item.get(), *change.password, error)) return false;
    if (change.label && !setLabel(item.get(), *change.label, error)) return false;
    // Any attribute change rebuilds and writes the whole set, since setting attributes replaces
    // all of them.
    if (change.server || change.account || change.path || change.port || change.protocol) {
        Attributes current = attributesOf(item.get());
        Attributes target = newAttributes();
        // Copies only the schema's attributes, and only those present, so absent ones stay absent.
        for (const char* name : {"server", "account", "path", "port", "protocol"})
            if (has(current.get(), name)) put(target.get(), name, get(current.get(), name));
        if (change.server) put(target.get(), "server", *change.server);
        if (change.account) put(target.get(), "account", *change.account);
        if (change.path) {
            // An empty path removes the attribute, the same form addInternetPassword stores.
            if (change.path->empty()) g_hash_table_remove(target.get(), "path");
            else put(target.get(), "path", *change.path);
        }
        if (change.port) put(target.get(), "port", std::to_string(*change.port));
        if (change.protocol) put(target.get(), "protocol", fourCharCodeText(*change.protocol));
        if (!setAttributes(item.get(), internetSchema(), target.get(), error)) return false;
    }
    return true;
}

bool SecretServiceKeychain::deleteInternetPassword(const InternetPasswordQuery& query, Error* error) {
    Attributes attributes = internetAttributes(query);
    ItemPtr item = findOne(internetSchema(), attributes.get(), false, error);
    return item && deleteItem(item.get(), error);
}

// --- the keychain itself ----------------------------------------------------

bool SecretServiceKeychain::lock(Error* error) { return changeCollection(true, error); }
// Succeeds only if the default collection was unlocked or the service reported no error and
// unlocked at least one object.
bool SecretServiceKeychain::unlock(Error* error) { return changeCollection(false, error); }

}  // namespace nuv
