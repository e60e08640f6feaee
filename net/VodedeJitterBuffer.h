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
// Each slot also carries the index of the frame it holds, and the consumer keeps the end of what
// it has read: a slot that does not hold the very frame asked for (its packet was lost, or went by
// while the consumer was away) and a frame read before (a resync that moved back) come out as
// silence, never as an older frame.
//
// capacityFrames must be a power of two and capacityFrames × channels must fit in 32 bits.
class VodedeJitterBuffer
{
public:
    VodedeJitterBuffer (uint32_t capacity, uint32_t numChannels, uint32_t target)
        : capacityFrames (capacity),
          channels (numChannels),
          targetFrames (target),
          ring (static_cast<size_t> (capacity) * numChannels, 0.0f),
          tags (capacity)
    {
        for (auto& t : tags)
            t.store (kNoFrame, std::memory_order_relaxed);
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
        uint64_t first = startFrame > pos ? startFrame : pos;
        // Frames more than a ring ahead of the read position go into the slots of unread frames
        // that old: a depth beyond the ring is always resynced, which skips those, and the
        // frames near the head are then there for it to play.
        if (end > pos && end - pos > capacityFrames && end - capacityFrames > first)
            first = end - capacityFrames;

        for (uint64_t f = first; f < end; ++f)
        {
            const uint32_t slot = slotIndex (f);
            const auto* src = reinterpret_cast<const unsigned char*> (samples)
                              + static_cast<size_t> (f - startFrame) * channels * sizeof (float);
            float* where = ring.data() + static_cast<size_t> (slot) * channels;

            // Marked empty while its samples change, so that a consumer reading the slot at that
            // moment takes it for silence rather than a mix of two frames.
            tags[slot].store (kNoFrame, std::memory_order_relaxed);
            std::atomic_thread_fence (std::memory_order_release);
            for (uint32_t c = 0; c < channels; ++c)
            {
                // The datagram's floats need not be aligned; copy them byte-wise.
                float v;
                std::memcpy (&v, src + c * sizeof (float), sizeof (float));
                storeSample (where + c, v);
            }
            tags[slot].store (tagOf (f), std::memory_order_release);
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

        // Frames already read once stay silent: what played before a resync never plays again.
        const uint32_t repeated =
            readEnd > pos ? static_cast<uint32_t> (std::min<uint64_t> (count, readEnd - pos)) : 0u;
        std::fill (out, out + static_cast<size_t> (repeated) * channels, 0.0f);

        for (uint32_t i = repeated; i < count; ++i)
        {
            const uint64_t f = pos + i;
            const uint32_t slot = slotIndex (f);
            const float* src = ring.data() + static_cast<size_t> (slot) * channels;
            float* dst = out + static_cast<size_t> (i) * channels;

            const uint64_t tag = tags[slot].load (std::memory_order_acquire);
            bool whole = tag == tagOf (f);
            if (whole)
            {
                for (uint32_t c = 0; c < channels; ++c)
                    dst[c] = loadSample (src + c);
                // The producer may have rewritten the slot while it was read.
                std::atomic_thread_fence (std::memory_order_acquire);
                whole = tags[slot].load (std::memory_order_relaxed) == tag;
            }
            if (! whole)
                std::fill (dst, dst + channels, 0.0f);
        }

        std::fill (out + static_cast<size_t> (count) * channels, out + static_cast<size_t> (frames) * channels, 0.0f);
        if (pos + count > readEnd)
            readEnd = pos + count;
        readPos.store (pos + frames, std::memory_order_relaxed);
        return count;
    }

    // Consumer: puts the read position targetFrames behind the write head (0 when the head is lower).
    void resync() { resync (targetFrames); }

    // Consumer: the same for a target of the caller's choosing.
    void resync (uint64_t target)
    {
        const uint64_t head = writeHead.load (std::memory_order_acquire);
        readPos.store (head >= target ? head - target : 0, std::memory_order_relaxed);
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
    // A slot's tag is its frame's index plus one; 0 marks a slot that holds no frame.
    static constexpr uint64_t kNoFrame = 0;
    static uint64_t tagOf (uint64_t frame) { return frame + 1; }

    uint32_t slotIndex (uint64_t frame) const { return static_cast<uint32_t> (frame & (capacityFrames - 1u)); }

    // A reordered packet may fill a slot the consumer is reading at the same moment; relaxed
    // atomic access makes such a sample either the old or the new value, never torn, and the
    // slot's tag tells the consumer to drop it.
    static void storeSample (float* where, float value) { __atomic_store (where, &value, __ATOMIC_RELAXED); }

    static float loadSample (const float* where)
    {
        float value;
        __atomic_load (where, &value, __ATOMIC_RELAXED);
        return value;
    }

    const uint32_t capacityFrames;
    const uint32_t channels;
    const uint32_t targetFrames;
    std::vector<float> ring;
    std::vector<std::atomic<uint64_t>> tags;
    std::atomic<uint64_t> writeHead { 0 };
    std::atomic<uint64_t> readPos { 0 };
    // The consumer's own: one past the last frame it read from the ring.
    uint64_t readEnd = 0;
    bool primed = false;
};

} // namespace corvane
