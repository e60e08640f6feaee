#pragma once

#include <cstddef>

// The fuzz target's side of the libsecret stand-in (FakeSecret.cpp).
extern "C"
{
    enum
    {
        vodede_fuzz_secret_none = 0,  // lookups find no entry
        vodede_fuzz_secret_entry = 1, // lookups find the bytes given
        vodede_fuzz_secret_error = 2  // every call fails with an error
    };

    // What the store answers from now on.
    void vodede_fuzz_secret_answer (int kind, const char* bytes, size_t length);

    // Calls that reached the stand-in so far: lookups, and stores or removals.
    int vodede_fuzz_secret_lookups();
    int vodede_fuzz_secret_stores();
}
