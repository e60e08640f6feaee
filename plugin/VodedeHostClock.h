#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>

namespace corvane::vodede
{

// A model of the host's clock that sees through its rhythm. Hosts do not ask for blocks at even
// intervals: many serve one device period as several blocks back to back and then wait, some
// render ahead of time in irregular chunks, and any host is late now and then, then catches up.
// On average they all take frames at their sample rate.
//
// The model keeps a smoothed real-time clock in host frames: a line at the nominal rate through
// the host's least-ahead block starts (the lower envelope of frames taken less rate × time). The
// line slews at most slewPerSecond either way: it rises between the host's least-ahead blocks, so
// that it finds a host that now runs further ahead (a burst host turned even) within seconds, and
// a block that starts behind it pulls it down no faster, so that a late block and the blocks that
// catch up after it barely move it. A host that falls behind by more than its tolerance is either
// late and soon caught up, or takes one long block that brings it back to its clock, or paused,
// which the model tells apart by what follows. For a host that repeats a pattern the line comes
// back to the same place every period, so the lead of each block (how far the host is ahead of
// the line) repeats exactly with the pattern's phase.
//
// The model reports, in host frames:
// - the lead of the block that starts, before it (leadBefore) and including it (lead);
// - the largest lead of the last few seconds (largestLead), which falls back as the rhythm calms;
// - a pause: the host fell behind the line, this block included, by clearly more than its own
//   recent spread (the largest lead before a block) and did not catch up within catchUpSeconds,
//   or fell behind by more than that allowance and a catch-up at once. After a pause, and after a
//   host that ran more than maxAheadSeconds ahead (rendering faster than real time), the line
//   starts afresh through the block that starts; the recent figures are kept, as they describe the
//   host's rhythm, which a pause does not change.
//
// blockStarts and reset run on the audio thread (reset also while no block runs): no lock, no
// allocation, no system call. largestLead may be read from any thread.
class VodedeHostClock
{
public:
    // A block behind by up to this much (beyond the host's spread) is scheduling noise.
    static constexpr double minToleranceSeconds = 0.010;
    // A host behind by more than its tolerance has this long to catch up before it counts as
    // paused; behind by more than its tolerance and this much, it counts as paused at once.
    static constexpr double catchUpSeconds = 0.050;
    // How fast the line may move, in seconds per second either way.
    static constexpr double slewPerSecond = 0.01;
    // The recent figures cover the current span of at least this many seconds of host frames and
    // the one before it.
    static constexpr double spanSeconds = 2.0;
    // A host further ahead than this renders faster than real time: the line starts afresh.
    static constexpr double maxAheadSeconds = 0.5;

    struct Block
    {
        double leadBefore = 0.0; // frames the host stands ahead of the line as the block starts
        double lead = 0.0;       // the same including the block's frames
        bool paused = false;     // the host paused before this block; the line starts afresh here
    };

    // Forget everything: the next block starts a new line and new recent figures.
    void reset() noexcept
    {
        running = false;
        largestSeen.store (0.0, std::memory_order_relaxed);
    }

    // A block of frames starts at nowSeconds on a steady clock, for a host at hostRate frames per
    // second. A new rate starts everything afresh.
    Block blockStarts (double nowSeconds, int frames, double hostRate) noexcept
    {
        Block b;
        if (frames <= 0 || ! (hostRate > 0.0) || ! std::isfinite (nowSeconds))
            return b;
        const double n = static_cast<double> (frames);

        if (! running || hostRate != rate)
            start (nowSeconds, hostRate);

        // The line at nowSeconds, as an offset of frames taken against rate × time: it rises by
        // its slew, and a block below it pulls it down by as much at most.
        const double slew = nowSeconds > lastSeconds ? slewPerSecond * rate * (nowSeconds - lastSeconds) : 0.0;
        lastSeconds = nowSeconds;
        const double x = taken - rate * (nowSeconds - origin);
        envelope = x < envelope + slew ? std::max (x, envelope - slew) : envelope + slew;
        double before = x - envelope;

        const double tolerance = minToleranceSeconds * rate + recentAhead();
        const double behindBy = -(before + n);
        bool restart = false;

        if (behindBy > tolerance)
        {
            if (! behind)
            {
                behind = true;
                behindSince = nowSeconds;
            }
            if (behindBy > tolerance + catchUpSeconds * rate || nowSeconds - behindSince > catchUpSeconds)
                b.paused = restart = true;
        }
        else
        {
            behind = false;
        }

        if (before > maxAheadSeconds * rate)
            restart = true;

        if (restart)
        {
            envelope = x;
            before = 0.0;
            behind = false;
        }

        b.leadBefore = before;
        b.lead = before + n;
        note (b, n);
        taken += n;
        return b;
    }

    // The largest lead, block included, over the last few seconds of the host's frames; 0 before
    // the first block. Any thread.
    double largestLead() const noexcept { return largestSeen.load (std::memory_order_relaxed); }

    // The largest lead before a block over the same seconds: how far the host's rhythm takes it
    // ahead of its clock. Audio thread.
    double recentAhead() const noexcept { return std::max (ahead[0], ahead[1]); }

private:
    void start (double nowSeconds, double hostRate) noexcept
    {
        running = true;
        rate = hostRate;
        origin = lastSeconds = nowSeconds;
        taken = envelope = 0.0;
        behind = false;
        counted = 0.0;
        leads[0] = leads[1] = ahead[0] = ahead[1] = 0.0;
        largestSeen.store (0.0, std::memory_order_relaxed);
    }

    void note (const Block& b, double n) noexcept
    {
        leads[0] = std::max (leads[0], b.lead);
        ahead[0] = std::max (ahead[0], b.leadBefore);
        largestSeen.store (std::max (leads[0], leads[1]), std::memory_order_relaxed);
        counted += n;
        if (counted >= spanSeconds * rate)
        {
            leads[1] = leads[0];
            ahead[1] = ahead[0];
            leads[0] = ahead[0] = 0.0;
            counted = 0.0;
        }
    }

    bool running = false;
    double rate = 0.0;
    double origin = 0.0;      // clock reading of the first block, so that the numbers stay small
    double lastSeconds = 0.0; // clock reading of the last block
    double taken = 0.0;       // host frames taken before the block that starts
    double envelope = 0.0;    // the line: frames taken less rate × time, at its least-ahead
    bool behind = false;
    double behindSince = 0.0;
    // Current span [0] and the one before [1]: largest lead with the block, and before it.
    double leads[2] = { 0.0, 0.0 };
    double ahead[2] = { 0.0, 0.0 };
    double counted = 0.0;
    std::atomic<double> largestSeen { 0.0 };
};

} // namespace corvane::vodede
