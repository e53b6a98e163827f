#include "platform/SecretServiceStore.h"

#include <Poco/Logger.h>

#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

namespace Nobrel::Platform {

const int SecretServiceStore::BOUND_MS = 5000;

namespace {

const char* const kApplication = "nobrelsync";
const char* const kBusName = "org.freedesktop.secrets";
const char* const kServicePath = "/org/freedesktop/secrets";
const char* const kServiceInterface = "org.freedesktop.Secret.Service";
/// After a call was cancelled at the bound, how long it may take to end.
const int kCancelGraceMs = 500;

const SecretSchema* schema()
{
    static const SecretSchema kSchema = {
        "org.nobrelsync.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &kSchema;
}

// --- A Secret Service proxy that never prompts -----------------------------
// libsecret asks the service to show a prompt (an unlock dialog) whenever an
// operation meets a locked collection or item, and then waits for the answer
// without any limit. This proxy refuses every prompt at once instead: the
// operation fails as "locked" and the caller uses the key file.

struct NoPromptService
{
    SecretService parent;
};

struct NoPromptServiceClass
{
    SecretServiceClass parent_class;
};

G_DEFINE_TYPE(NoPromptService, nobrel_no_prompt_service, SECRET_TYPE_SERVICE)

GError* refusedPrompt()
{
    return g_error_new_literal(SECRET_ERROR, SECRET_ERROR_IS_LOCKED,
                               "the keyring wants to prompt the user; NobrelSync never prompts");
}

GVariant* refusePromptSync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*, GError** error)
{
    g_propagate_error(error, refusedPrompt());
    return nullptr;
}

void refusePromptAsync(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                       GAsyncReadyCallback callback, gpointer userData)
{
    GTask* task = g_task_new(self, nullptr, callback, userData);
    g_task_return_error(task, refusedPrompt());
    g_object_unref(task);
}

GVariant* refusePromptFinish(SecretService*, GAsyncResult* result, GError** error)
{
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void nobrel_no_prompt_service_init(NoPromptService*) {}

/// libsecret's constructor points every SecretService at GLib's shared session
/// bus (g-bus-type); this one keeps the connection it was given instead, so each
/// call reaches the bus the environment names now, over a connection of its
/// own.
GObject* constructWithOwnConnection(GType type, guint count, GObjectConstructParam* properties)
{
    GObject* object =
        G_OBJECT_CLASS(nobrel_no_prompt_service_parent_class)->constructor(type, count, properties);
    g_object_set(object, "g-bus-type", G_BUS_TYPE_NONE, nullptr);
    return object;
}

void nobrel_no_prompt_service_class_init(NoPromptServiceClass* klass)
{
    G_OBJECT_CLASS(klass)->constructor = constructWithOwnConnection;
    SecretServiceClass* service = SECRET_SERVICE_CLASS(klass);
    service->prompt_sync = refusePromptSync;
    service->prompt_async = refusePromptAsync;
    service->prompt_finish = refusePromptFinish;
}

// --- Calls with a bound -----------------------------------------------------

/// The outcome of one asynchronous call, shared with its callback, which may
/// come after the caller stopped waiting for it.
struct Outcome
{
    GAsyncResult* result = nullptr;
    ~Outcome()
    {
        if (result)
            g_object_unref(result);
    }
};

void onFinished(GObject*, GAsyncResult* result, gpointer data)
{
    auto* outcome = static_cast<std::shared_ptr<Outcome>*>(data);
    (*outcome)->result = G_ASYNC_RESULT(g_object_ref(result));
    delete outcome;
}

gboolean onTimer(gpointer flag)
{
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
}

/// A timer on a main context that sets a flag; gone with the object.
class Timer
{
public:
    Timer(GMainContext* context, int ms, bool& fired) : _source(g_timeout_source_new(static_cast<guint>(ms)))
    {
        g_source_set_callback(_source, onTimer, &fired, nullptr);
        g_source_attach(_source, context);
    }
    ~Timer()
    {
        g_source_destroy(_source);
        g_source_unref(_source);
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

private:
    GSource* _source;
};

template <typename T> struct Unref
{
    void operator()(T* object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template <typename T> using GRef = std::unique_ptr<T, Unref<T>>;

struct HashTableUnref
{
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

/// The Secret Service as one call found it ready: its proxy and the object
/// path of its unlocked default collection.
struct Ready
{
    GRef<GDBusConnection> connection;
    GRef<SecretService> service;
    std::string collection;

    Ready() = default;
    Ready(Ready&&) = default;
    Ready& operator=(Ready&&) = default;
    /// The connection is closed without waiting: the Secret Service then drops
    /// the session opened on it (libsecret never closes one).
    ~Ready()
    {
        if (connection)
            g_dbus_connection_close(connection.get(), nullptr, nullptr, nullptr);
    }
};

/// Why the keyring is not used, for the log.
enum class Absence
{
    None,
    NoConnection,
    NoService,
    NoDefaultCollection,
    Locked,
    NoAnswer
};

/// The state behind SecretServiceStore, one per process. Every member is used
/// with mutex held.
class Keyring
{
public:
    std::mutex mutex;

    Keyring() : _context(g_main_context_new()) {}

    /// The Secret Service on the bus named now, with its default collection
    /// unlocked; null when it cannot be used (logged once per change).
    Ready ready()
    {
        Ready none;
        if (const char* off = std::getenv("NOBRELSYNC_NO_KEYRING"); off && *off)
            return none;
        // Without a session bus libsecret would try to start one.
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!bus || !*bus)
            return none;
        const std::string address = bus;
        if (_unanswered.count(address))
            return none;

        Ready ready;
        ready.connection = connect(address);
        GDBusConnection* connection = ready.connection.get();
        if (!connection)
            return none;

        GError* error = nullptr;
        GRef<SecretService> service(SECRET_SERVICE(finishNew(
            address, "opening a session",
            [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
                g_async_initable_new_async(
                    nobrel_no_prompt_service_get_type(), G_PRIORITY_DEFAULT, cancellable, callback, data, "g-flags",
                    G_DBUS_PROXY_FLAGS_NONE, "g-name", kBusName, "g-connection", connection, "g-object-path",
                    kServicePath, "g-interface-name", kServiceInterface, "flags",
                    static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS),
                    nullptr);
            },
            &error)));
        if (!service)
        {
            absent(address, _unanswered.count(address) ? Absence::NoAnswer : Absence::NoService, error);
            return none;
        }

        GRef<SecretCollection> collection;
        {
            GAsyncResult* result =
                run(address, "looking up the default collection",
                    [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
                        secret_collection_for_alias(service.get(), SECRET_COLLECTION_DEFAULT,
                                                    SECRET_COLLECTION_NONE, cancellable, callback, data);
                    });
            if (!result)
            {
                absent(address, Absence::NoAnswer, nullptr);
                return none;
            }
            collection.reset(secret_collection_for_alias_finish(result, &error));
            g_object_unref(result);
            if (error)
            {
                absent(address, Absence::NoService, error);
                return none;
            }
        }
        if (!collection)
        {
            absent(address, Absence::NoDefaultCollection, nullptr);
            return none;
        }
        if (secret_collection_get_locked(collection.get()))
        {
            absent(address, Absence::Locked, nullptr);
            return none;
        }
        present(address);
        ready.service = std::move(service);
        ready.collection = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()));
        return ready;
    }

    /// Runs one asynchronous call (start(cancellable, callback, data)) on this
    /// object's own main context and waits for it, at most BOUND_MS. Null when
    /// it did not end in time: it is cancelled, the Secret Service of address
    /// counts as absent from now on, and that is logged once.
    template <typename Start> GAsyncResult* run(const std::string& address, const char* what, Start start)
    {
        auto outcome = std::make_shared<Outcome>();
        GRef<GCancellable> cancellable(g_cancellable_new());
        g_main_context_push_thread_default(_context);
        start(cancellable.get(), onFinished, new std::shared_ptr<Outcome>(outcome));
        bool expired = false;
        {
            Timer bound(_context, SecretServiceStore::BOUND_MS, expired);
            while (!outcome->result && !expired)
                g_main_context_iteration(_context, TRUE);
        }
        if (!outcome->result)
        {
            // Cancelled calls normally end at once; one that does not is left
            // behind (its callback only drops the shared outcome).
            g_cancellable_cancel(cancellable.get());
            bool abandoned = false;
            Timer grace(_context, kCancelGraceMs, abandoned);
            while (!outcome->result && !abandoned)
                g_main_context_iteration(_context, TRUE);
        }
        g_main_context_pop_thread_default(_context);
        if (expired)
        {
            if (_unanswered.insert(address).second)
                Poco::Logger::get("root").warning(
                    std::string("Secret Service: no answer within ") + std::to_string(SecretServiceStore::BOUND_MS) +
                    " ms while " + what + " (the keyring may be waiting for an unlock nobody answers); the keyring "
                    "is not used again in this run and credentials stay in the key file");
            return nullptr;
        }
        return G_ASYNC_RESULT(g_object_ref(outcome->result));
    }

    /// Logs a libsecret error and frees it; never logs a value.
    static void logError(const char* what, GError* error)
    {
        if (!error)
            return;
        Poco::Logger::get("root").warning(std::string("Secret Service: ") + what + ": " +
                                          (error->message ? error->message : "unknown error"));
        g_error_free(error);
    }

private:
    /// A connection of its own to the bus at address, for one operation; null
    /// when none can be made.
    GRef<GDBusConnection> connect(const std::string& address)
    {
        GError* error = nullptr;
        GAsyncResult* result = run(address, "connecting to the session bus",
                                   [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
                                       g_dbus_connection_new_for_address(
                                           address.c_str(),
                                           static_cast<GDBusConnectionFlags>(
                                               G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                           nullptr, cancellable, callback, data);
                                   });
        if (!result)
        {
            absent(address, Absence::NoAnswer, nullptr);
            return nullptr;
        }
        GRef<GDBusConnection> connection(g_dbus_connection_new_for_address_finish(result, &error));
        g_object_unref(result);
        if (!connection)
        {
            absent(address, Absence::NoConnection, error);
            return nullptr;
        }
        g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
        return connection;
    }

    /// g_async_initable_new_async's object, or null with error set.
    template <typename Start>
    GObject* finishNew(const std::string& address, const char* what, Start start, GError** error)
    {
        GAsyncResult* result = run(address, what, start);
        if (!result)
            return nullptr;
        GObject* source = g_async_result_get_source_object(result);
        GObject* object = g_async_initable_new_finish(G_ASYNC_INITABLE(source), result, error);
        g_object_unref(source);
        g_object_unref(result);
        return object;
    }

    /// Logs why the keyring is not used, once per change on a bus.
    void absent(const std::string& address, Absence why, GError* error)
    {
        const std::string detail = error && error->message ? std::string(": ") + error->message : std::string();
        if (error)
            g_error_free(error);
        if (why == _logged && address == _loggedAddress)
            return;
        _logged = why;
        _loggedAddress = address;
        switch (why)
        {
        case Absence::NoConnection:
            Poco::Logger::get("root").warning("Secret Service: no connection to the session bus" + detail);
            break;
        case Absence::NoService:
            Poco::Logger::get("root").information("Secret Service: not available" + detail);
            break;
        case Absence::NoDefaultCollection:
            Poco::Logger::get("root").warning(
                "Secret Service: the keyring has no default collection (it is not created here, that would "
                "prompt); credentials use the key file");
            break;
        case Absence::Locked:
            Poco::Logger::get("root").warning(
                "Secret Service: the default keyring is locked (it is not unlocked here, that would prompt); "
                "credentials use the key file, and those stored in the keyring cannot be read until it is "
                "unlocked");
            break;
        case Absence::NoAnswer: // said by run
        case Absence::None:
            break;
        }
    }

    void present(const std::string& address)
    {
        if (_logged != Absence::None && address == _loggedAddress)
            Poco::Logger::get("root").information("Secret Service: the keyring is available again");
        _logged = Absence::None;
        _loggedAddress = address;
    }

    GMainContext* _context; // lives as long as the process: late callbacks land here
    /// Buses whose Secret Service did not answer within the bound.
    std::set<std::string> _unanswered;
    Absence _logged = Absence::None;
    std::string _loggedAddress;
};

Keyring& keyring()
{
    // Never destroyed: a call left behind may still end on its context.
    static Keyring* instance = new Keyring();
    return *instance;
}

std::unique_ptr<GHashTable, HashTableUnref> attributes(const std::string& name)
{
    return std::unique_ptr<GHashTable, HashTableUnref>(
        secret_attributes_build(schema(), "application", kApplication, "name", name.c_str(), nullptr));
}

std::string currentAddress()
{
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus ? bus : "";
}

} // namespace

bool SecretServiceStore::available()
{
    Keyring& k = keyring();
    std::lock_guard<std::mutex> lock(k.mutex);
    return k.ready().service != nullptr;
}

bool SecretServiceStore::store(const std::string& name, const std::string& value)
{
    Keyring& k = keyring();
    std::lock_guard<std::mutex> lock(k.mutex);
    Ready ready = k.ready();
    if (!ready.service)
        return false;
    const std::string label = "NobrelSync " + name;
    auto attrs = attributes(name);
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    GAsyncResult* result = k.run(currentAddress(), "storing a value",
                                 [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
                                     // The collection checked just now, by path: an alias
                                     // gone missing would be created, with a prompt.
                                     secret_service_store(ready.service.get(), schema(), attrs.get(),
                                                          ready.collection.c_str(), label.c_str(), secret,
                                                          cancellable, callback, data);
                                 });
    secret_value_unref(secret);
    if (!result)
        return false;
    GError* error = nullptr;
    const gboolean ok = secret_service_store_finish(ready.service.get(), result, &error);
    g_object_unref(result);
    Keyring::logError("cannot store a value", error);
    return ok != FALSE;
}

bool SecretServiceStore::lookup(const std::string& name, std::string& value, bool& found)
{
    found = false;
    value.clear();
    Keyring& k = keyring();
    std::lock_guard<std::mutex> lock(k.mutex);
    Ready ready = k.ready();
    if (!ready.service)
        return false;
    auto attrs = attributes(name);
    // Never SECRET_SEARCH_UNLOCK: a locked item is a failure, not a prompt.
    GAsyncResult* result = k.run(currentAddress(), "reading a value",
                                 [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
                                     secret_service_search(
                                         ready.service.get(), schema(), attrs.get(),
                                         static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                         cancellable, callback, data);
                                 });
    if (!result)
        return false;
    GError* error = nullptr;
    GList* items = secret_service_search_finish(ready.service.get(), result, &error);
    g_object_unref(result);
    if (error)
    {
        Keyring::logError("cannot read a value", error);
        return false;
    }
    bool locked = false;
    for (GList* item = items; item && !found; item = item->next)
    {
        SecretItem* secretItem = SECRET_ITEM(item->data);
        if (secret_item_get_locked(secretItem))
        {
            locked = true;
            continue;
        }
        if (SecretValue* secret = secret_item_get_secret(secretItem))
        {
            gsize length = 0;
            const gchar* bytes = secret_value_get(secret, &length);
            value.assign(bytes ? bytes : "", bytes ? length : 0);
            found = true;
            secret_value_unref(secret);
        }
    }
    g_list_free_full(items, g_object_unref);
    if (!found && locked)
    {
        Poco::Logger::get("root").warning("Secret Service: cannot read a value: its item is locked");
        return false;
    }
    return true;
}

bool SecretServiceStore::remove(const std::string& name)
{
    Keyring& k = keyring();
    std::lock_guard<std::mutex> lock(k.mutex);
    Ready ready = k.ready();
    if (!ready.service)
        return false;
    auto attrs = attributes(name);
    GAsyncResult* result = k.run(currentAddress(), "removing a value",
                                 [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
                                     secret_service_clear(ready.service.get(), schema(), attrs.get(), cancellable,
                                                          callback, data);
                                 });
    if (!result)
        return false;
    GError* error = nullptr;
    // False without an error when there was nothing to remove.
    secret_service_clear_finish(ready.service.get(), result, &error);
    g_object_unref(result);
    if (error)
    {
        Keyring::logError("cannot remove a value", error);
        return false;
    }
    return true;
}

} // namespace Nobrel::Platform
