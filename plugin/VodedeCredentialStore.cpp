#include "VodedeCredentialStore.h"

#include "VodedeBackgroundJobs.h"
#include "VodedeVersion.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>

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
        return storeSync && lookupSync && clearSync && passwordFree && disconnect && cancellableNew && cancellableCancel
               && objectUnref && errorFree;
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

        const auto sym = [lib] (auto& fn, const char* name)
        { fn = reinterpret_cast<std::remove_reference_t<decltype (fn)>> (dlsym (lib, name)); };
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
    static const SecretSchema s = []
    {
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
        struct stat st
        {
        };
        const auto path = std::string (dir) + "/bus";
        return ::stat (path.c_str(), &st) == 0;
    }
    return false;
}

// Set when a caller gave up waiting on a call, cleared by the next call that gets an answer.
std::atomic<bool> stalled { false };
// A background call is on its way to find out whether the store answers again.
std::atomic<bool> probing { false };
// Calls started and not yet returned, whether or not a caller still waits for them.
std::atomic<int> inFlight { 0 };
std::atomic<uint64_t> calls { 0 };

std::mutex gateLock;
std::shared_ptr<const std::function<void()>> callGate; // guarded by gateLock

void passCallGate()
{
    std::shared_ptr<const std::function<void()>> gate;
    {
        const std::lock_guard<std::mutex> g (gateLock);
        gate = callGate;
    }
    if (gate != nullptr)
        (*gate)();
}

// Runs one store call on a thread of its own and waits a bounded time. On timeout the call is
// cancelled and counts as failed, and the caller goes on at once without waiting for the call to
// return: the bound then holds whether or not libsecret honours the cancel. The call finishes in
// the background, owning everything it touches; its result goes only into the shared record.
template <typename Result>
std::optional<Result> runBounded (std::function<std::optional<Result> (GCancellable*)> call)
{
    const auto& api = SecretApi::get();
    if (! api.ok() || ! sessionBusAvailable())
        return std::nullopt;

    struct Shared
    {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        std::optional<Result> result;
        GCancellable* cancellable = nullptr;
    };
    auto shared = std::make_shared<Shared>();
    shared->cancellable = api.cancellableNew();

    ++inFlight;
    const bool started = corvane::VodedeBackgroundJobs::start (
        [shared, call = std::move (call)]
        {
            // One call into libsecret at a time: a call left behind by an earlier caller must not
            // overlap the next one inside libsecret's shared connection and secure memory. A call
            // whose caller has given up in the meantime finds its cancellable set and returns at once.
            static std::mutex oneAtATime;
            auto r = [&]
            {
                const std::lock_guard<std::mutex> turn (oneAtATime);
                passCallGate();
                return call (shared->cancellable);
            }();
            {
                const std::lock_guard<std::mutex> g (shared->lock);
                // An answer, even after the caller gave up, shows the store answers again. Under
                // the lock, so a caller's timeout mark always comes before it.
                if (r)
                    stalled.store (false);
                shared->result = std::move (r);
                shared->finished = true;
                shared->done.notify_all();
            }
            // The caller cancels only while the call has not finished, under the lock.
            SecretApi::get().objectUnref (shared->cancellable);
            --inFlight;
        },
        [shared]
        {
            // The call threw before it finished: unreadable, and the caller is released at once.
            {
                const std::lock_guard<std::mutex> g (shared->lock);
                shared->result.reset();
                shared->finished = true;
                shared->done.notify_all();
            }
            SecretApi::get().objectUnref (shared->cancellable);
            --inFlight;
        });
    if (! started)
    {
        // No thread for the call: unreadable, as on a timeout.
        --inFlight;
        api.objectUnref (shared->cancellable);
        return std::nullopt;
    }

    std::unique_lock<std::mutex> g (shared->lock);
    if (! shared->done.wait_for (g, std::chrono::milliseconds (VodedeCredentialStore::timeoutMs),
                                 [&] { return shared->finished; }))
    {
        api.cancellableCancel (shared->cancellable);
        stalled.store (true);
        return std::nullopt;
    }
    return std::move (shared->result);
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

std::optional<std::string> lookupBounded (const std::string& acc)
{
    return runBounded<std::string> (
        [acc] (GCancellable* c) -> std::optional<std::string>
        {
            const auto& api = SecretApi::get();
            GError* error = nullptr;
            gchar* pw = api.lookupSync (&schema(), c, &error, "account", acc.c_str(), nullptr);
            // No entry is an answer; an error is none.
            const bool failed = error != nullptr;
            forgetConnectionAfter (error);
            if (failed)
                return std::nullopt;
            std::string text = pw != nullptr ? pw : "";
            if (pw != nullptr)
                api.passwordFree (pw);
            return text;
        });
}
} // namespace

bool VodedeCredentialStore::store (const juce::String& account, const juce::String& secret)
{
    if (account.isEmpty())
        return false;

    ++calls;
    const std::string acc = account.toStdString();
    const std::string sec = secret.toStdString();
    const auto ok = runBounded<bool> (
        [acc, sec] (GCancellable* c) -> std::optional<bool>
        {
            const auto& api = SecretApi::get();
            GError* error = nullptr;
            gboolean done = FALSE;
            if (sec.empty())
            {
                api.clearSync (&schema(), c, &error, "account", acc.c_str(), nullptr);
                done = (error == nullptr);
            }
            else
            {
                const std::string label = "Corvane Vodede rig password (" + acc + ")";
                done = api.storeSync (&schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), sec.c_str(), c, &error,
                                      "account", acc.c_str(), nullptr);
            }
            const bool failed = error != nullptr;
            forgetConnectionAfter (error);
            if (failed)
                return std::nullopt;
            return done != FALSE;
        });
    return ok.value_or (false);
}

std::optional<juce::String> VodedeCredentialStore::lookup (const juce::String& account)
{
    if (account.isEmpty())
        return juce::String();

    ++calls;
    const auto found = lookupBounded (account.toStdString());
    if (! found)
        return std::nullopt;
    // Another program may have filed the entry; JUCE's strings must hold well-formed UTF-8.
    return utf8 (found->data(), found->size());
}

bool VodedeCredentialStore::isAnswering()
{
    if (! stalled.load())
        return true;
    // The answer to a call still on its way tells as much, and a probe would only queue up behind
    // it: one stuck for good would gain a blocked thread per probe.
    if (inFlight.load() > 0)
        return false;
    // A check that could not start leaves the way open for the next save to try again.
    if (! probing.exchange (true)
        && ! corvane::VodedeBackgroundJobs::start (
            []
            {
                // No rig has an empty address: any answer to this lookup will do.
                lookupBounded ({});
                probing.store (false);
            },
            [] { probing.store (false); }))
        probing.store (false);
    return false;
}

uint64_t VodedeCredentialStore::callsMade() { return calls.load(); }

void VodedeCredentialStore::setCallGate (std::function<void()> gate)
{
    auto held = gate ? std::make_shared<const std::function<void()>> (std::move (gate)) : nullptr;
    const std::lock_guard<std::mutex> g (gateLock);
    callGate = std::move (held);
}

} // namespace corvane::vodede
