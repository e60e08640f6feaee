#include "VodedeSavedState.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "VodedeVersion.h"

namespace corvane::vodede
{
namespace
{
// The markers JUCE's var stream format puts before each value.
enum : uint8_t
{
    markerInt = 1,
    markerBoolTrue = 2,
    markerBoolFalse = 3,
    markerDouble = 4,
    markerString = 5,
    markerInt64 = 6
};

class Bytes
{
public:
    Bytes (const uint8_t* d, size_t n) : data (d), size (n) {}

    size_t left() const { return size - pos; }

    // A NUL-terminated string; false when the block ends before its NUL.
    bool string (const uint8_t*& start, size_t& length)
    {
        const auto* end = static_cast<const uint8_t*> (std::memchr (data + pos, 0, left()));
        if (end == nullptr)
            return false;
        start = data + pos;
        length = static_cast<size_t> (end - start);
        pos += length + 1;
        return true;
    }

    // JUCE's compressed int: a head byte with the number of little-endian bytes that follow (at
    // most 4) and the sign in its top bit.
    bool compressedInt (int64_t& value)
    {
        if (left() < 1)
            return false;
        const uint8_t head = data[pos++];
        const size_t n = head & 0x7fu;
        if (n > 4 || left() < n)
            return false;
        uint32_t v = 0;
        for (size_t i = 0; i < n; ++i)
            v |= static_cast<uint32_t> (data[pos + i]) << (8 * i);
        pos += n;
        value = (head & 0x80u) != 0 ? -static_cast<int64_t> (v) : static_cast<int64_t> (v);
        return true;
    }

    bool take (size_t n, const uint8_t*& start)
    {
        if (left() < n)
            return false;
        start = data + pos;
        pos += n;
        return true;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
};

uint64_t littleEndian (const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= static_cast<uint64_t> (p[i]) << (8 * i);
    return v;
}

// Text as JUCE's integer conversion reads it (leading white space, an optional minus, the digits
// up to the first other character, 0 without any), but a number that an int cannot hold counts
// as missing instead of overflowing.
std::optional<int> intFromText (const uint8_t* p, size_t n)
{
    size_t i = 0;
    while (i < n && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r')))
        ++i;
    const bool negative = i < n && p[i] == '-';
    if (negative)
        ++i;
    int64_t v = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i)
    {
        v = v * 10 + (p[i] - '0');
        if (v > INT32_MAX)
            return std::nullopt;
    }
    return static_cast<int> (negative ? -v : v);
}

// One property's value, seen as a number: what JUCE's conversion gives where that is defined.
std::optional<int> intOf (uint8_t marker, const uint8_t* p, size_t n)
{
    switch (marker)
    {
        case markerInt:
            if (n >= 4)
                return static_cast<int32_t> (static_cast<uint32_t> (littleEndian (p, 4)));
            break;
        case markerInt64:
            if (n >= 8)
            {
                const auto v = static_cast<int64_t> (littleEndian (p, 8));
                if (v >= INT32_MIN && v <= INT32_MAX)
                    return static_cast<int> (v);
            }
            break;
        case markerBoolTrue:
            return 1;
        case markerBoolFalse:
            return 0;
        case markerDouble:
            if (n >= 8)
            {
                double d;
                const auto bits = littleEndian (p, 8);
                std::memcpy (&d, &bits, sizeof (d));
                // Truncated as JUCE does; NaN, infinities and what an int can't hold are missing.
                if (std::isfinite (d) && d > -2147483649.0 && d < 2147483648.0)
                    return static_cast<int> (d);
            }
            break;
        case markerString:
            return intFromText (p, n);
        default:
            break;
    }
    return std::nullopt;
}

// One property's value, seen as text: only text stands for text.
std::optional<juce::String> textOf (uint8_t marker, const uint8_t* p, size_t n)
{
    if (marker != markerString)
        return std::nullopt;
    return utf8 (reinterpret_cast<const char*> (p), n);
}

bool named (const uint8_t* name, size_t length, const char* wanted)
{
    return length == std::strlen (wanted) && std::memcmp (name, wanted, length) == 0;
}
} // namespace

std::optional<VodedeSavedState> readVodedeSavedState (const void* data, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*> (data);

    // An empty tree type is no tree at all: JUCE's reader gives an invalid tree for it.
    if (bytes == nullptr || size == 0 || bytes[0] == 0)
        return std::nullopt;

    VodedeSavedState state;
    if (size > vodedeSavedStateMaxBytes)
        return state;

    Bytes in (bytes, size);

    // The tree type is written but not tested.
    const uint8_t* type;
    size_t typeLength;
    int64_t count = 0;
    if (! in.string (type, typeLength) || ! in.compressedInt (count))
        return state;

    if (count < 0 || count > vodedeSavedStateMaxProperties)
        return state;

    // Properties are applied as far as the block goes: one cut short is missing, as is every
    // one after it. A name that appears twice takes its last value, as in JUCE's reader.
    for (int64_t i = 0; i < count; ++i)
    {
        const uint8_t* name;
        size_t nameLength;
        if (! in.string (name, nameLength))
            break;

        // JUCE's reader reads no value after an empty name; neither does this one.
        if (nameLength == 0)
            continue;

        // Every value carries its length (marker included), so one of any type is passed over
        // whole without looking inside it.
        int64_t length = 0;
        if (! in.compressedInt (length))
            break;

        uint8_t marker = 0;
        const uint8_t* payload = nullptr;
        size_t payloadLength = 0;
        if (length > 0)
        {
            const uint8_t* all;
            if (! in.take (static_cast<size_t> (length), all))
                break;
            marker = all[0];
            payload = all + 1;
            payloadLength = static_cast<size_t> (length - 1);
        }

        if (named (name, nameLength, "mode"))
            state.mode = intOf (marker, payload, payloadLength);
        else if (named (name, nameLength, "engaged"))
            state.engaged = intOf (marker, payload, payloadLength);
        else if (named (name, nameLength, "stream"))
            state.stream = intOf (marker, payload, payloadLength);
        else if (named (name, nameLength, "host"))
            state.host = textOf (marker, payload, payloadLength);
        else if (named (name, nameLength, "password"))
            state.password = textOf (marker, payload, payloadLength);
        else if (named (name, nameLength, "Bypass"))
            state.bypass = intOf (marker, payload, payloadLength);
    }

    return state;
}

} // namespace corvane::vodede
