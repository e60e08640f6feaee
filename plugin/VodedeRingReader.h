#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvane
{

// Header of a rig's shared-memory region, read in place through a read-only mapping. The rig
// writes it in the processor's own byte order (little-endian on every target we build for).
struct VodedeShmHeader
{
    static constexpr uint32_t expectedMagic = 0x43564252; // "CVBR", most significant first
    static constexpr uint32_t expectedVersion = 1;

    uint32_t magic;
    uint32_t version;
    uint32_t channels;
    uint32_t sampleRate;
    uint32_t unused16;
    uint32_t ringFrames;
    uint8_t unused24[16];
    std::atomic<uint64_t> writePos;
    uint8_t unused48[16];
};

static_assert (sizeof (VodedeShmHeader) == 64, "the ring starts right after a 64-byte header");
static_assert (offsetof (VodedeShmHeader, ringFrames) == 20, "header layout is fixed");
static_assert (offsetof (VodedeShmHeader, writePos) == 40, "header layout is fixed");
static_assert (std::atomic<uint64_t>::is_always_lock_free,
               "the write position is shared between processes, so it must need no lock");

inline size_t vodedeRingByteOffset() { return 64; }

inline size_t vodedeShmBytes (uint32_t frames, uint32_t channels)
{
    return static_cast<size_t> (64ull + static_cast<uint64_t> (frames) * channels * 4ull);
}

// Reads a rig's ring from behind its write position. Owns nothing: valid only while the region
// it points into stays mapped. Used by one thread at a time.
class VodedeRingReader
{
public:
    VodedeRingReader (const std::atomic<uint64_t>* writePosition, const float* ringData, uint32_t ringFrames,
                      uint32_t ringChannels)
        : writePos (writePosition),
          data (ringData),
          frames (ringFrames),
          channels (ringChannels),
          readPos (writePosition->load (std::memory_order_acquire))
    {
    }

    uint64_t available() const
    {
        const auto w = writePos->load (std::memory_order_acquire);
        // A writer that started counting again is not ahead of us until it passes readPos.
        return w < readPos ? 0 : w - readPos;
    }

    bool overrun() const { return available() > frames; }

    void resyncToLatest (uint32_t lagFrames) noexcept
    {
        const auto w = writePos->load (std::memory_order_acquire);
        const uint64_t lag = std::min (lagFrames, frames);
        readPos = w < lag ? 0 : w - lag;
    }

    // Copies up to n frames (n × channels floats) into dst; returns how many it copied.
    uint32_t read (float* dst, uint32_t n)
    {
        if (n == 0 || frames == 0)
            return 0;

        const auto k = static_cast<uint32_t> (std::min<uint64_t> ({ n, available(), frames }));
        if (k == 0)
            return 0;

        const uint32_t start = static_cast<uint32_t> (readPos) & (frames - 1);
        const uint32_t first = std::min (k, frames - start);

        std::memcpy (dst, data + static_cast<size_t> (start) * channels,
                     static_cast<size_t> (first) * channels * sizeof (float));
        if (k > first)
            std::memcpy (dst + static_cast<size_t> (first) * channels, data,
                         static_cast<size_t> (k - first) * channels * sizeof (float));

        readPos += k;
        return k;
    }

private:
    const std::atomic<uint64_t>* writePos;
    const float* data;
    uint32_t frames;
    uint32_t channels;
    uint64_t readPos;
};

} // namespace corvane
