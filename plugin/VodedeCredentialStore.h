#pragma once

#include <juce_core/juce_core.h>

namespace corvane::vodede
{

// The platform's credential store for rig passwords, one entry per rig address. Every call is
// bounded in time: a locked or frozen store counts as "no password" rather than holding up the
// caller, and a platform without a store behaves the same.
class VodedeCredentialStore
{
public:
    // Creates or replaces the entry for the account; an empty secret removes the entry.
    static bool store (const juce::String& account, const juce::String& secret);

    // The entry's secret, or an empty string when there is none or the store can't be read.
    static juce::String lookup (const juce::String& account);

    // How long a call may wait for the store before giving up.
    static constexpr int timeoutMs = 400;
};

} // namespace corvane::vodede
