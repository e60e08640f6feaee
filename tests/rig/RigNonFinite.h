#pragma once

// Non-finite samples, as a broken rig or a damaged ring delivers them: every n-th frame of a
// stream holds NaN, +inf and −inf in turn, on every channel. An n of 0 leaves the stream alone.

#include <cstdint>
#include <limits>

namespace vodederig
{
inline bool isNonFiniteFrame (uint64_t frame, uint32_t every) { return every > 0 && frame % every == every - 1; }

inline float nonFiniteSample (uint64_t frame, uint32_t every)
{
    switch ((frame / every) % 3)
    {
        case 0:
            return std::numeric_limits<float>::quiet_NaN();
        case 1:
            return std::numeric_limits<float>::infinity();
        default:
            return -std::numeric_limits<float>::infinity();
    }
}
} // namespace vodederig
