#pragma once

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

    // How long a caller waits for the store. The call itself may go on after that, on a thread of
    // its own that the library's unload waits for: libsecret does not always honour a cancel.
    static constexpr int timeoutMs = 400;
};

} // namespace corvane::vodede
