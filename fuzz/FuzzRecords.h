#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// A failed check stops the run where it failed, in every build of the fuzz targets.
inline void check (bool condition)
{
    if (! condition)
        __builtin_trap();
}

// Splits a fuzz input into records of one op byte, a 16-bit little-endian length and that many
// bytes (fewer at the end). Each record's bytes are a copy of their own, as a datagram is, so
// that a read past their end shows.
class FuzzRecords
{
public:
    FuzzRecords (const uint8_t* d, size_t n) : data (d), size (n) {}

    // False when no whole record header is left.
    bool next (uint8_t& op, std::vector<uint8_t>& bytes)
    {
        if (size < 3)
            return false;

        op = data[0];
        const size_t length = std::min<size_t> (size - 3, static_cast<size_t> (data[1] | data[2] << 8));
        bytes.assign (data + 3, data + 3 + length);
        data += 3 + length;
        size -= 3 + length;
        return true;
    }

private:
    const uint8_t* data;
    size_t size;
};
