#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <juce_core/juce_core.h>

namespace corvane::vodede
{

// The platform's credential store for rig passwords, one entry per rig address. Every call is
// bounded in time: a locked or frozen store counts as unreadable rather than holding up the
// caller, and a platform without a store behaves the same.
class VodedeCredentialStore
{
public:
    // Creates or replaces the entry for the account; an empty secret removes the entry. False
    // when the store could not be written in time.
    static bool store (const juce::String& account, const juce::String& secret);

    // The entry's secret, an empty string when there is no entry, or nothing when the store could
    // not be read in time.
    static std::optional<juce::String> lookup (const juce::String& account);

    // False from the moment a call runs out of time until a call has been answered again. Never
    // waits: while the store is not answering and no call is on its way into it, it starts one
    // bounded call in the background whose answer marks the store as answering. A call still on
    // its way, one that gave up waiting included, marks it so itself when it is answered. Callers
    // that must not wait on a stuck store, such as a save, skip it meanwhile.
    static bool isAnswering();

    // Lookups, writes and removals asked for so far in this process, answered or not (the
    // background call of isAnswering is not counted). For tests, which count what a save asks.
    static uint64_t callsMade();

    // How long a caller waits for the store. The call itself may go on after that, on a thread of
    // its own that the library's unload waits for: libsecret does not always honour a cancel.
    static constexpr int timeoutMs = 400;

private:
    friend struct VodedeCredentialStoreTestAccess;

    // Tests hold calls here, on each call's own thread just before it reaches the store, as a
    // store that ignores the cancel would. Empty otherwise.
    static void setCallGate (std::function<void()> gate);
};

} // namespace corvane::vodede
