#include "VodedeCredentialStore.h"

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <dlfcn.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

namespace corvane::vodede
{
namespace
{
// libsecret is loaded at run time so the plug-in still loads where it is missing.
struct SecretApi
{
    decltype (&secret_password_store_sync) storeSync = nullptr;
    decltype (&secret_password_lookup_sync) lookupSync = nullptr;
    decltype (&secret_password_clear_sync) clearSync = nullptr;
    decltype (&secret_password_free) passwordFree = nullptr;
    decltype (&secret_service_disconnect) disconnect = nullptr;
    decltype (&g_cancellable_new) cancellableNew = nullptr;
    decltype (&g_cancellable_cancel) cancellableCancel = nullptr;
    decltype (&g_object_unref) objectUnref = nullptr;
    decltype (&g_error_free) errorFree = nullptr;

    bool ok() const
    {
        return storeSync && lookupSync && clearSync && passwordFree && disconnect && cancellableNew
               && cancellableCancel && objectUnref && errorFree;
    }

    static const SecretApi& get()
    {
        static const SecretApi api = load();
        return api;
    }

private:
    static SecretApi load()
    {
        SecretApi a;
        void* lib = dlopen ("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr)
            return a;

        const auto sym = [lib] (auto& fn, const char* name) { fn = reinterpret_cast<std::remove_reference_t<decltype (fn)>> (dlsym (lib, name)); };
        sym (a.storeSync, "secret_password_store_sync");
        sym (a.lookupSync, "secret_password_lookup_sync");
        sym (a.clearSync, "secret_password_clear_sync");
        sym (a.passwordFree, "secret_password_free");
        sym (a.disconnect, "secret_service_disconnect");
        sym (a.cancellableNew, "g_cancellable_new");
        sym (a.cancellableCancel, "g_cancellable_cancel");
        sym (a.objectUnref, "g_object_unref");
        sym (a.errorFree, "g_error_free");
        return a;
    }
};

const SecretSchema& schema()
{
    static const SecretSchema s = [] {
        SecretSchema x {};
        x.name = "com.veskari.corvane.vodede.password";
        x.flags = SECRET_SCHEMA_NONE;
        x.attributes[0] = { "account", SECRET_SCHEMA_ATTRIBUTE_STRING };
        x.attributes[1] = { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING };
        return x;
    }();
    return s;
}

// Without a session bus GLib would try to launch one; skip the store instead.
bool sessionBusAvailable()
{
    if (const char* a = std::getenv ("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != 0)
        return true;
    if (const char* dir = std::getenv ("XDG_RUNTIME_DIR"); dir != nullptr && *dir != 0)
    {
        struct stat st {};
        const auto path = std::string (dir) + "/bus";
        return ::stat (path.c_str(), &st) == 0;
    }
    return false;
}

// Runs one store call on a worker thread and waits a bounded time; on timeout the call is
// cancelled (libsecret then returns promptly) and counts as failed.
bool runBounded (const std::function<bool (GCancellable*)>& call)
{
    const auto& api = SecretApi::get();
    if (! api.ok() || ! sessionBusAvailable())
        return false;

    struct Shared
    {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        bool result = false;
    };
    auto shared = std::make_shared<Shared>();
    GCancellable* cancellable = api.cancellableNew();

    std::thread worker ([shared, cancellable, call] {
        const bool r = call (cancellable);
        const std::lock_guard<std::mutex> g (shared->lock);
        shared->result = r;
        shared->finished = true;
        shared->done.notify_all();
    });

    bool result = false;
    {
        std::unique_lock<std::mutex> g (shared->lock);
        if (shared->done.wait_for (g, std::chrono::milliseconds (VodedeCredentialStore::timeoutMs),
                                   [&] { return shared->finished; }))
            result = shared->result;
        else
            api.cancellableCancel (cancellable);
    }
    worker.join();
    api.objectUnref (cancellable);
    return result;
}

// After an error the cached connection may point at a keyring that is gone; drop it so the next
// call reconnects.
void forgetConnectionAfter (GError* error)
{
    const auto& api = SecretApi::get();
    if (error != nullptr)
    {
        api.errorFree (error);
        api.disconnect();
    }
}
} // namespace

bool VodedeCredentialStore::store (const juce::String& account, const juce::String& secret)
{
    if (account.isEmpty())
        return false;

    const std::string acc = account.toStdString();
    const std::string sec = secret.toStdString();
    return runBounded ([acc, sec] (GCancellable* c) {
        const auto& api = SecretApi::get();
        GError* error = nullptr;
        gboolean ok = FALSE;
        if (sec.empty())
        {
            api.clearSync (&schema(), c, &error, "account", acc.c_str(), nullptr);
            ok = (error == nullptr);
        }
        else
        {
            const std::string label = "Corvane Vodede rig password (" + acc + ")";
            ok = api.storeSync (&schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), sec.c_str(), c, &error,
                                "account", acc.c_str(), nullptr);
        }
        forgetConnectionAfter (error);
        return ok != FALSE;
    });
}

juce::String VodedeCredentialStore::lookup (const juce::String& account)
{
    if (account.isEmpty())
        return {};

    const std::string acc = account.toStdString();
    auto found = std::make_shared<std::string>();
    const bool ok = runBounded ([acc, found] (GCancellable* c) {
        const auto& api = SecretApi::get();
        GError* error = nullptr;
        gchar* pw = api.lookupSync (&schema(), c, &error, "account", acc.c_str(), nullptr);
        forgetConnectionAfter (error);
        if (pw == nullptr)
            return false;
        *found = pw;
        api.passwordFree (pw);
        return true;
    });
    return ok ? juce::String::fromUTF8 (found->c_str()) : juce::String();
}

} // namespace corvane::vodede
