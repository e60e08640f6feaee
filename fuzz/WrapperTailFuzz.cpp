// Splits any bytes as the bundle's VST3 wrapper splits a restored state (the plug-in's block, then
// the wrapper's own data), through the same reader the wrapper calls, and checks what it promises:
// the plug-in's part and the tail's tree lie inside the state, a tail is taken only where its
// declared size fits, and the wrapper's data as the wrapper writes it is found behind any block.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <juce_data_structures/juce_data_structures.h>

#include "plugin/VodedeWrapperTail.h"

namespace
{
constexpr char magic[] = "JUCEPrivateData";
constexpr size_t magicBytes = sizeof (magic) - 1;

void check (bool promise)
{
    if (! promise)
        __builtin_trap();
}

uint64_t le64 (const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= static_cast<uint64_t> (p[i]) << (8 * i);
    return v;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using corvane::vodede::readVodedeWrapperTail;

    // The wrapper hands on at most an int's worth of bytes.
    if (size > static_cast<size_t> (INT32_MAX) - 256)
        return 0;

    // Exactly the input's bytes, so that any read past them is caught.
    const auto tail = readVodedeWrapperTail (data, size);
    check (tail.processorBytes <= size);
    if (tail.processorBytes < size)
    {
        // A tail was taken: the magic ends the state, and its declared size covers exactly the
        // bytes between the 8 zero bytes after the plug-in's part and the size itself.
        check (size >= tail.processorBytes + 8 + 8 + magicBytes);
        check (std::memcmp (data + size - magicBytes, magic, magicBytes) == 0);
        check (le64 (data + size - magicBytes - 8) == size - tail.processorBytes - 8 - 8 - magicBytes);
    }
    else
    {
        check (! tail.bypass.has_value());
    }

    // The wrapper's data as the wrapper writes it, behind these bytes as the plug-in's block:
    // always found, and its bypass read back.
    const bool bypassed = size % 2 == 1;
    juce::MemoryOutputStream state;
    state.write (data, size);
    state.writeInt64 (0);
    const auto treeStart = state.getDataSize();
    juce::ValueTree tree ("JUCEPrivateData");
    tree.setProperty ("Bypass", juce::var (bypassed), nullptr);
    tree.writeToStream (state);
    state.writeInt64 (static_cast<juce::int64> (state.getDataSize() - treeStart));
    state << magic;

    const auto written = readVodedeWrapperTail (state.getData(), state.getDataSize());
    check (written.processorBytes == size);
    check (written.bypass == bypassed);
    return 0;
}
