// A stand-in for libsecret, built as a library named and versioned as libsecret is, so that the
// credential store's own dlopen of "libsecret-1.so.0" finds it already loaded in the fuzz target
// that links it: the store's real code runs, and the store's answer comes from the input rather
// than from a Secret Service. Only the calls the store makes are here.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <libsecret/secret.h>

#include "FakeSecret.h"

namespace
{
std::mutex lock;
int answerKind = vodede_fuzz_secret_none;
std::string answerBytes;
int lookups = 0;
int stores = 0;

GError* makeError()
{
    auto* e = static_cast<GError*> (std::calloc (1, sizeof (GError)));
    e->code = 1;
    e->message = strdup ("stand-in store failure");
    return e;
}
} // namespace

extern "C"
{
    void vodede_fuzz_secret_answer (int kind, const char* bytes, size_t length)
    {
        const std::lock_guard<std::mutex> g (lock);
        answerKind = kind;
        answerBytes.assign (bytes, length);
    }

    int vodede_fuzz_secret_lookups()
    {
        const std::lock_guard<std::mutex> g (lock);
        return lookups;
    }

    int vodede_fuzz_secret_stores()
    {
        const std::lock_guard<std::mutex> g (lock);
        return stores;
    }

    gchar* secret_password_lookup_sync (const SecretSchema*, GCancellable*, GError** error, ...)
    {
        const std::lock_guard<std::mutex> g (lock);
        ++lookups;
        if (answerKind == vodede_fuzz_secret_error)
        {
            *error = makeError();
            return nullptr;
        }
        if (answerKind != vodede_fuzz_secret_entry)
            return nullptr;
        // The service hands a secret's text back as a C string: a NUL in the bytes ends it there.
        auto* text = static_cast<gchar*> (std::malloc (answerBytes.size() + 1));
        std::memcpy (text, answerBytes.data(), answerBytes.size());
        text[answerBytes.size()] = 0;
        return text;
    }

    gboolean secret_password_store_sync (const SecretSchema*, const gchar*, const gchar*, const gchar*, GCancellable*,
                                         GError** error, ...)
    {
        const std::lock_guard<std::mutex> g (lock);
        ++stores;
        if (answerKind == vodede_fuzz_secret_error)
        {
            *error = makeError();
            return FALSE;
        }
        return TRUE;
    }

    gboolean secret_password_clear_sync (const SecretSchema*, GCancellable*, GError** error, ...)
    {
        const std::lock_guard<std::mutex> g (lock);
        ++stores;
        if (answerKind == vodede_fuzz_secret_error)
        {
            *error = makeError();
            return FALSE;
        }
        return TRUE;
    }

    void secret_password_free (gchar* password) { std::free (password); }
    void secret_service_disconnect() {}

    GCancellable* g_cancellable_new() { return static_cast<GCancellable*> (std::calloc (1, 64)); }
    void g_cancellable_cancel (GCancellable*) {}
    void g_object_unref (gpointer object) { std::free (object); }

    void g_error_free (GError* error)
    {
        if (error == nullptr)
            return;
        std::free (error->message);
        std::free (error);
    }
}
