#pragma once

#include <cstddef>
#include <optional>

// Kept free of JUCE's headers: the VST3 wrapper includes this among its own.
namespace corvane::vodede
{

// What the framework's VST3 wrapper puts behind the processor's block in every state it gives the
// host: 8 zero bytes, its own tree (a "Bypass" property), that tree's size as a little-endian
// int64, and the text "JUCEPrivateData".
struct VodedeWrapperTail
{
    // How many leading bytes are the processor's block.
    size_t processorBytes = 0;
    // The bypass the tail's tree holds (false when it holds none or is damaged); empty when there
    // is no tail to read, or its tree is empty.
    std::optional<bool> bypass;
};

// Splits a restored state as the wrapper does. The tail's size is checked against the block
// before anything is read, and its tree is read by the saved state's bounded reader, so a
// damaged tail can neither point outside the block nor stall or exhaust the host. A tail whose
// size does not fit the block counts as no tail: the whole block is the processor's, whose own
// reader reads its tree from the front and ignores what follows.
VodedeWrapperTail readVodedeWrapperTail (const void* data, size_t size);

} // namespace corvane::vodede
