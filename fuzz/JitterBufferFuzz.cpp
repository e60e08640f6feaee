// Feeds the jitter buffer with decoded audio packets and the audio side's calls in any order,
// start frames near 2^64 included, and checks what it promises: a pull counts at most the frames
// asked for, fills the rest with silence and writes nothing beyond them, and the depth it reports
// is the distance it keeps.
//
// Input: one byte choosing the buffer (a small ring that wraps often, or the client's), then
// records of one op byte, a 16-bit little-endian length and that many bytes (fewer at the end).
// Op modulo 4: 0 push the datagram when it decodes as a stereo packet; 1 the same with its start
// frame moved to 2^64 minus its own low 16 bits; 2 pull as many frames as the first byte says,
// times 4; 3 resync.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/VodedeJitterBuffer.h"
#include "FuzzRecords.h"
#include "net/VodedeNetClient.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;

    const bool small = (data[0] & 1) != 0;
    corvane::VodedeJitterBuffer buffer (small ? 64u : 32768u, 2, small ? 16u : 2400u);
    ++data;
    --size;

    std::vector<float> out (2 * 255 * 4 + 2);

    FuzzRecords records (data, size);
    uint8_t op = 0;
    std::vector<uint8_t> record;
    while (records.next (op, record))
    {
        op %= 4;

        if (op <= 1)
        {
            corvane::VodedeNetHeader header;
            const float* samples = nullptr;
            size_t count = 0;
            if (corvane::parseVodedeNetPacket (record.data(), record.size(), header, samples, count)
                && header.channels == 2)
            {
                uint64_t start = header.startFrame;
                if (op == 1)
                    start = ~uint64_t { 0 } - (start & 0xffffu);
                buffer.push (start, samples, header.frames);
            }
        }
        else if (op == 2 && ! record.empty())
        {
            const uint32_t frames = record[0] * 4u;
            const uint64_t depth = buffer.latencyFrames();
            const uint64_t pos = buffer.readPosition();
            std::fill (out.begin(), out.end(), 7.0f);
            const uint32_t got = buffer.pull (out.data(), frames);
            check (got <= frames && got == std::min<uint64_t> (depth, frames));
            for (size_t i = 2 * static_cast<size_t> (got); i < 2 * static_cast<size_t> (frames); ++i)
                check (out[i] == 0.0f);
            check (out[2 * static_cast<size_t> (frames)] == 7.0f);
            // Past 2^64 the read position starts again from 0 and the depth reads huge, which the
            // audio path answers with a resync.
            if (pos + frames >= pos)
                check (buffer.latencyFrames() == depth - got);
        }
        else if (op == 3)
        {
            buffer.resync();
            check (buffer.latencyFrames() <= (small ? 16u : 2400u));
        }
    }
    return 0;
}
