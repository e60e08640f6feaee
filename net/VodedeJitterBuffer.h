#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

namespace corvane
{

// Holds network audio frames by absolute frame index until the audio thread reads them.
// One producer (the network receive thread) pushes; one consumer (the audio thread) pulls,
// resyncs and measures. Each frame's slot depends on its index alone, so reordered,
// duplicated and lost packets need no bookkeeping.
//
// capacityFrames must be a power of two and capacityFrames × channels must fit in 32 bits.
class VodedeJitterBuffer
{
public:
    VodedeJitterBuffer (uint32_t capacity, uint32_t numChannels, uint32_t target)
        : capacityFrames (capacity),
          channels (numChannels),
          targetFrames (target),
          ring (static_cast<size_t> (capacity) * numChannels, 0.0f)
    {
    }

    VodedeJitterBuffer (const VodedeJitterBuffer&) = delete;
    VodedeJitterBuffer& operator= (const VodedeJitterBuffer&) = delete;

    // Producer: places frames × channels interleaved samples at startFrame onwards.
    void push (uint64_t startFrame, const float* samples, uint32_t frames)
    {
        if (frames == 0)
            return;

        if (! primed)
        {
            primed = true;
            const uint64_t start = startFrame >= targetFrames ? startFrame - targetFrames : 0;
            readPos.store (start, std::memory_order_relaxed);
            writeHead.store (start, std::memory_order_relaxed);
        }

        const uint64_t end = startFrame + frames;
        const uint64_t pos = readPos.load (std::memory_order_relaxed);
        const uint64_t first = startFrame > pos ? startFrame : pos;
        const uint64_t windowEnd = pos + capacityFrames;
        const uint64_t last = end < windowEnd ? end : windowEnd;

        for (uint64_t f = first; f < last; ++f)
        {
            float* slot = slotOf (f);
            const auto* src = reinterpret_cast<const unsigned char*> (samples)
                              + static_cast<size_t> (f - startFrame) * channels * sizeof (float);

            for (uint32_t c = 0; c < channels; ++c)
            {
                // The datagram's floats need not be aligned; copy them byte-wise.
                float v;
                std::memcpy (&v, src + c * sizeof (float), sizeof (float));
                storeSample (slot + c, v);
            }
        }

        if (end > writeHead.load (std::memory_order_relaxed))
            writeHead.store (end, std::memory_order_release);
    }

    // Consumer: fills frames × channels samples of out; returns how many of the first frames
    // came from the ring. The read position always advances by frames.
    uint32_t pull (float* out, uint32_t frames)
    {
        const uint64_t head = writeHead.load (std::memory_order_acquire);
        const uint64_t pos = readPos.load (std::memory_order_relaxed);
        const uint32_t count = head > pos ? static_cast<uint32_t> (std::min<uint64_t> (frames, head - pos)) : 0u;

        // The frames present lie in at most two runs of the ring (up to its end, then from its
        // start); copying run by run keeps the per-sample work to one load and two stores.
        for (uint32_t done = 0; done < count;)
        {
            const uint32_t start = static_cast<uint32_t> ((pos + done) & (capacityFrames - 1u));
            const uint32_t run = std::min (count - done, capacityFrames - start);
            float* src = ring.data() + static_cast<size_t> (start) * channels;
            float* dst = out + static_cast<size_t> (done) * channels;
            const size_t samples = static_cast<size_t> (run) * channels;

            for (size_t i = 0; i < samples; ++i)
            {
                dst[i] = loadSample (src + i);
                storeSample (src + i, 0.0f);
            }
            done += run;
        }

        std::fill (out + static_cast<size_t> (count) * channels, out + static_cast<size_t> (frames) * channels, 0.0f);
        readPos.store (pos + frames, std::memory_order_relaxed);
        return count;
    }

    // Consumer: puts the read position targetFrames behind the write head (0 when the head is lower).
    void resync()
    {
        const uint64_t head = writeHead.load (std::memory_order_acquire);
        readPos.store (head >= targetFrames ? head - targetFrames : 0, std::memory_order_relaxed);
    }

    // Consumer: frames between the read position and the write head.
    uint64_t latencyFrames() const
    {
        const uint64_t head = writeHead.load (std::memory_order_acquire);
        const uint64_t pos = readPos.load (std::memory_order_relaxed);
        return head > pos ? head - pos : 0;
    }

    // The read position as the producer sees it, so that it can tell a stream that started
    // counting afresh from one that is merely late.
    uint64_t readPosition() const { return readPos.load (std::memory_order_relaxed); }

private:
    float* slotOf (uint64_t frame)
    {
        const uint32_t index = static_cast<uint32_t> (frame & (capacityFrames - 1u)) * channels;
        return ring.data() + index;
    }

    // A reordered packet may fill a slot the consumer is reading or clearing at the same moment;
    // relaxed atomic access makes such a sample either the old or the new value, never torn.
    static void storeSample (float* where, float value) { __atomic_store (where, &value, __ATOMIC_RELAXED); }

    static float loadSample (float* where)
    {
        float value;
        __atomic_load (where, &value, __ATOMIC_RELAXED);
        return value;
    }

    const uint32_t capacityFrames;
    const uint32_t channels;
    const uint32_t targetFrames;
    std::vector<float> ring;
    std::atomic<uint64_t> writeHead { 0 };
    std::atomic<uint64_t> readPos { 0 };
    bool primed = false;
};

} // namespace corvane
