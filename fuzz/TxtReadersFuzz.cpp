// Feeds any bytes to the TXT record readers, which take records straight from the network, and
// checks what they promise: a stream list that is never empty, ascending, without repeats and
// within 1 to 255, and a version code of at most 24 bits.
#include <cstddef>
#include <cstdint>

#include "net/VodedeMdnsTxt.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // A record's length travels as 16 bits.
    if (size > 65535)
        return 0;

    const auto length = static_cast<unsigned short> (size);
    const auto streams = corvane::parseVodedeMdnsStreams (data, length);

    if (streams.empty())
        __builtin_trap();

    uint32_t previous = 0;
    for (const auto& s : streams)
    {
        if (s.id < 1 || s.id > 255 || s.id <= previous)
            __builtin_trap();
        previous = s.id;
    }

    if (corvane::parseVodedeMdnsPluginVersion (data, length) > 0xffffffu)
        __builtin_trap();

    return 0;
}
