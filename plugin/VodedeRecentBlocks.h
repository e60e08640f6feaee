#pragma once

#include <algorithm>
#include <atomic>

namespace corvane::vodede
{

// The largest block the host sent in the last few seconds. Hosts announce a maximum in
// prepareToPlay that is often far above what they send, so a reader sized from the announcement
// waits far longer than it needs to, or gives up on a ring that would serve. Noted on the audio
// thread without lock or allocation; the figure may be read from any thread.
class VodedeRecentBlocks
{
public:
    // Blocks are gathered in spans of at least spanFrames: the figure covers the current span
    // and the one before it.
    void note (int frames, double spanFrames) noexcept
    {
        if (frames <= 0)
            return;
        current = std::max (current, frames);
        counted += frames;
        if (static_cast<double> (counted) >= spanFrames)
        {
            previous = current;
            current = 0;
            counted = 0;
        }
        largestSeen.store (std::max (previous, current), std::memory_order_relaxed);
    }

    // 0 before the first block.
    int largest() const noexcept { return largestSeen.load (std::memory_order_relaxed); }

    // Not while note() may run.
    void reset() noexcept
    {
        current = previous = 0;
        counted = 0;
        largestSeen.store (0, std::memory_order_relaxed);
    }

private:
    int current = 0;
    int previous = 0;
    long long counted = 0;
    std::atomic<int> largestSeen { 0 };
};

} // namespace corvane::vodede
