#include "platform/SecretServiceStore.h"

#include <Poco/Logger.h>

#include <libsecret/secret.h>

#include <cstdlib>
#include <mutex>

namespace Nobrel::Platform {

namespace {

const char* const kApplication = "nobrelsync";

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

std::mutex& callMutex()
{
    static std::mutex mutex;
    return mutex;
}

/// Logs and frees a libsecret error; never logs a value.
void logError(const char* what, GError* error)
{
    if (!error)
        return;
    Poco::Logger::get("root").warning(std::string("Secret Service: ") + what + ": " +
                                      (error->message ? error->message : "unknown error"));
    g_error_free(error);
}

} // namespace

bool SecretServiceStore::available()
{
    // Without a session bus libsecret would try to start one.
    // A session whose keyring would prompt where nobody can answer opts out.
    if (const char* off = std::getenv("NOBRELSYNC_NO_KEYRING"); off && *off)
        return false;
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus)
        return false;
    std::lock_guard<std::mutex> lock(callMutex());
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service)
    {
        logError("not available", error);
        return false;
    }
    g_object_unref(service);
    return true;
}

bool SecretServiceStore::store(const std::string& name, const std::string& value)
{
    std::lock_guard<std::mutex> lock(callMutex());
    GError* error = nullptr;
    const std::string label = "NobrelSync " + name;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                   nullptr, &error, "application", kApplication, "name",
                                                   name.c_str(), nullptr);
    logError("cannot store a value", error);
    return ok != FALSE;
}

bool SecretServiceStore::lookup(const std::string& name, std::string& value, bool& found)
{
    std::lock_guard<std::mutex> lock(callMutex());
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_nonpageable_sync(schema(), nullptr, &error, "application", kApplication,
                                                            "name", name.c_str(), nullptr);
    if (error)
    {
        logError("cannot read a value", error);
        found = false;
        return false;
    }
    found = secret != nullptr;
    value = secret ? std::string(secret) : std::string();
    if (secret)
        secret_password_free(secret);
    return true;
}

bool SecretServiceStore::remove(const std::string& name)
{
    std::lock_guard<std::mutex> lock(callMutex());
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "application", kApplication, "name", name.c_str(),
                               nullptr);
    if (error)
    {
        logError("cannot remove a value", error);
        return false;
    }
    return true;
}

} // namespace Nobrel::Platform
