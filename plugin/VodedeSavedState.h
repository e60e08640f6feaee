#pragma once

#include <cstddef>
#include <optional>

#include <juce_core/juce_core.h>

namespace corvane::vodede
{

// The settings a saved state holds, as read from its bytes. A property that is absent, of a type
// that cannot stand for it, or a number out of range is empty here; the processor then applies
// its default.
struct VodedeSavedState
{
    std::optional<int> mode, engaged, stream;
    std::optional<juce::String> host, password;
    // Only in the VST3 wrapper's own tree at the end of a state (VodedeWrapperTail.h).
    std::optional<int> bypass;
};

// Reads the root tree's known properties from a block in JUCE's ValueTree stream format. JUCE's
// own reader trusts the counts it reads, allocates for them and recurses once per nesting level,
// so a few damaged bytes in a project could block the host for minutes or exhaust its memory or
// stack. This one reads the root's properties only, each within its own length, and never looks
// at children; text is decoded strictly.
//
// Empty when the block holds no tree (no bytes, or an empty tree type): nothing is to be restored.
// A block beyond the bounds below gives a state with nothing in it: every default.
std::optional<VodedeSavedState> readVodedeSavedState (const void* data, size_t size);

// A saved state is a few dozen bytes plus the rig address.
inline constexpr size_t vodedeSavedStateMaxBytes = 1 << 20;
inline constexpr int vodedeSavedStateMaxProperties = 64;

} // namespace corvane::vodede
