#include "VodedeWrapperTail.h"

#include <cstdint>
#include <cstring>

#include "VodedeSavedState.h"

namespace corvane::vodede
{

VodedeWrapperTail readVodedeWrapperTail (const void* data, size_t size)
{
    static constexpr char magic[] = "JUCEPrivateData";
    constexpr size_t magicBytes = sizeof (magic) - 1;
    constexpr size_t sizeBytes = 8, leadBytes = 8;

    VodedeWrapperTail result;
    result.processorBytes = size;

    const auto* bytes = static_cast<const uint8_t*> (data);
    if (bytes == nullptr || size < magicBytes + sizeBytes
        || std::memcmp (bytes + size - magicBytes, magic, magicBytes) != 0)
        return result;

    uint64_t treeBytes = 0;
    for (size_t i = 0; i < sizeBytes; ++i)
        treeBytes |= static_cast<uint64_t> (bytes[size - magicBytes - sizeBytes + i]) << (8 * i);

    // The tree and the zeros before it must lie inside the block.
    const size_t available = size - magicBytes - sizeBytes;
    if (available < leadBytes || treeBytes > available - leadBytes)
        return result;

    const size_t treeStart = available - static_cast<size_t> (treeBytes);
    result.processorBytes = treeStart - leadBytes;

    if (treeBytes > 0)
    {
        // As the wrapper reads it: a tree without a usable "Bypass", or no tree, means not bypassed.
        const auto tree = readVodedeSavedState (bytes + treeStart, static_cast<size_t> (treeBytes));
        result.bypass = tree.has_value() && tree->bypass.has_value() && *tree->bypass != 0;
    }
    return result;
}

} // namespace corvane::vodede
