#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace corvane::vodede
{

// A model of the host's clock that sees through its rhythm. Hosts do not ask for blocks at even
// intervals: many serve one device period as several blocks back to back and then wait, some
// render ahead of time in irregular chunks, and any host is late now and then, then catches up.
// On average they all take frames at their sample rate.
//
// The model keeps a smoothed real-time clock in host frames: a line at the nominal rate through
// the host's least-ahead block starts (the lower envelope of frames taken less rate × time over
// the last few seconds). A block a little behind the line brings it down slowly; the line rises
// to the least-ahead block of the recent spans once that is above it, so that it finds a host
// that now runs further ahead (a burst host turned even) within seconds, but stays put while a
// host that renders ahead is away from its least-ahead point. The recent figures are leads from
// the line and move with it, so a moving line changes none of the depths judged against them. A host that falls behind by more than its
// tolerance is either late and soon caught up, or takes one long block that brings it back to its
// clock, or paused, which the model tells apart by what follows. For a host that repeats a
// pattern the line is fixed, so the lead of each block (how far the host is ahead of the line)
// repeats exactly with the pattern's phase.
//
// The model reports, in host frames:
// - the lead of the block that starts, before it (leadBefore) and including it (lead);
// - the largest lead of the last few seconds (largestLead), which falls back slowly as the rhythm
//   calms, and the same counted from the host's least-ahead block start (largestReach);
// - a pause: the host fell behind the line, this block included, by clearly more than its own
//   recent spread (the largest lead before a block) and did not catch up within catchUpSeconds,
//   or fell behind by more than that allowance and a catch-up at once. After a pause, and after a
//   host that ran more than maxAheadSeconds ahead (rendering faster than real time), the line
//   starts afresh through the block that starts; the recent figures are kept, as they describe the
//   host's rhythm, which a pause does not change.
//
// blockStarts and reset run on the audio thread (reset also while no block runs): no lock, no
// allocation, no system call. largestLead and largestReach may be read from any thread.
class VodedeHostClock
{
public:
    // A block behind by up to this much (beyond the host's spread) is scheduling noise.
    static constexpr double minToleranceSeconds = 0.010;
    // A host behind by more than its tolerance has this long to catch up before it counts as
    // paused; behind by more than its tolerance and this much, it counts as paused at once.
    static constexpr double catchUpSeconds = 0.050;
    // The recent figures cover the current span of at least this many seconds of host frames and
    // the one before it.
    static constexpr double spanSeconds = 2.0;
    // How fast the line comes down to blocks a little behind it, in seconds per second.
    static constexpr double slewPerSecond = 0.01;
    // How fast the largest lead falls back once the rhythm calms, in seconds per second: a depth
    // held against it then moves the pitch by no more than this.
    static constexpr double fallPerSecond = 0.0002;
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
        reachSeen.store (0.0, std::memory_order_relaxed);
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

        // Frames taken less rate × time, and the lead it gives against the line.
        const double x = taken - rate * (nowSeconds - origin);
        double before = x - envelope;

        // Behind the line, the block's frames included, by more than the host's own tolerance:
        // the host is late and catches up in the blocks that follow, or it paused.
        const double tolerance = minToleranceSeconds * rate + recentAhead();
        const double behindBy = -(before + n);
        bool restart = false;
        if (behindBy > tolerance)
        {
            if (! catchingUp)
            {
                catchingUp = true;
                behindSince = nowSeconds;
            }
            if (behindBy > tolerance + catchUpSeconds * rate || nowSeconds - behindSince > catchUpSeconds)
                b.paused = restart = true;
        }
        else if (catchingUp && (before >= 0.0 || nowSeconds - behindSince > catchUpSeconds))
        {
            // Back on the line, or settled a little behind it for longer than a catch-up takes.
            catchingUp = false;
        }

        if (before > maxAheadSeconds * rate)
            restart = true;
        lastSeconds = nowSeconds;

        if (restart)
        {
            envelope = floors[0] = floors[1] = x;
            before = 0.0;
            catchingUp = false;
        }
        else if (! catchingUp && before >= -tolerance)
        {
            // A block on time, or a little behind the line: the line comes down towards it, by no
            // more than its slew since the last block (so that the blocks a late host asks for
            // back to back to catch up do not take it down), and the block counts towards the
            // least-ahead place the line rises to. Late blocks and those that catch up after
            // them count for neither, nor does a block that starts far behind and brings the
            // host back to its clock with its own frames.
            if (before < 0.0)
                moveLine (std::max (x, envelope - slewPerSecond * rate * std::max (0.0, nowSeconds - lastSeconds)));
            floors[0] = std::min (floors[0], x);
            const double floor = std::min (floors[0], floors[1]);
            if (floor > envelope)
                moveLine (floor);
            before = x - envelope;
        }

        b.leadBefore = before;
        b.lead = before + n;
        note (b, n);
        taken += n;
        return b;
    }

    // The largest lead from the line, block included, over the last few seconds of the host's
    // frames; when the rhythm calms it falls back by fallPerSecond of real time. It is what a
    // depth judged with the lead added must cover. 0 before the first block. Any thread.
    double largestLead() const noexcept { return largestSeen.load (std::memory_order_relaxed); }

    // The same counted from the least-ahead block start of those seconds where that is below the
    // line: what a reader placed at any block must keep behind a writer on real time to cover
    // the host's lead. Any thread.
    double largestReach() const noexcept { return reachSeen.load (std::memory_order_relaxed); }

    // The largest lead before a block over the same seconds: how far the host's rhythm takes it
    // ahead of its clock. Audio thread.
    double recentAhead() const noexcept { return std::max (0.0, std::max (ahead[0], ahead[1])); }

private:
    void start (double nowSeconds, double hostRate) noexcept
    {
        running = true;
        rate = hostRate;
        origin = lastSeconds = nowSeconds;
        taken = envelope = floors[0] = floors[1] = 0.0;
        catchingUp = false;
        counted = 0.0;
        leads[0] = leads[1] = ahead[0] = ahead[1] = held = none;
        largestSeen.store (0.0, std::memory_order_relaxed);
        reachSeen.store (0.0, std::memory_order_relaxed);
    }

    // The recent figures are leads from the line, so they move with it: a line that moves is
    // only a new way of counting, and the depth the audio path holds against the largest lead
    // does not change with it.
    void moveLine (double to) noexcept
    {
        const double by = to - envelope;
        envelope = to;
        held -= by;
        for (int i = 0; i < 2; ++i)
        {
            leads[i] -= by;
            ahead[i] -= by;
        }
    }

    void note (const Block& b, double n) noexcept
    {
        leads[0] = std::max (leads[0], b.lead);
        ahead[0] = std::max (ahead[0], b.leadBefore);
        // Up at once; down no faster than fallPerSecond, so that the depth held against it moves
        // too slowly to be heard.
        held = std::max (std::max (leads[0], leads[1]), held - fallPerSecond * n);
        largestSeen.store (std::max (0.0, held), std::memory_order_relaxed);
        // Counted from the recent least-ahead block start where that is below the line (the
        // line comes down to it only slowly): a reader placed there must still cover the lead.
        const double floor = std::min (floors[0], floors[1]);
        const double below = std::isfinite (floor) ? std::max (0.0, envelope - floor) : 0.0;
        reachSeen.store (std::max (0.0, held + below), std::memory_order_relaxed);
        counted += n;
        if (counted >= spanSeconds * rate)
        {
            leads[1] = leads[0];
            ahead[1] = ahead[0];
            floors[1] = floors[0];
            leads[0] = ahead[0] = none;
            floors[0] = std::numeric_limits<double>::infinity();
            counted = 0.0;
        }
    }

    bool running = false;
    double rate = 0.0;
    double origin = 0.0;      // clock reading of the first block, so that the numbers stay small
    double lastSeconds = 0.0; // clock reading of the last block
    double taken = 0.0;       // host frames taken before the block that starts
    double envelope = 0.0;    // the line: frames taken less rate × time, at its least-ahead
    bool catchingUp = false;  // the host fell behind and has not come back to the line yet
    double behindSince = 0.0; // when it fell behind
    // Current span [0] and the one before [1]: largest lead with the block, and before it ...
    static constexpr double none = -std::numeric_limits<double>::infinity();
    double leads[2] = { none, none };
    double ahead[2] = { none, none };
    // ... and the least frames taken less rate × time at a block's start.
    double floors[2] = { 0.0, 0.0 };
    double counted = 0.0;
    double held = none; // the largest lead as published, falling back slowly
    std::atomic<double> largestSeen { 0.0 };
    std::atomic<double> reachSeen { 0.0 };
};

} // namespace corvane::vodede
