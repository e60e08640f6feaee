#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace corvane
{

// The drift law of the network path. The rig's clock and the host's never run at quite the same
// rate, so the resampling ratio is steered by how far the jitter buffer's depth stands from its
// target, and a buffer found far from it starts afresh at the target instead. Pure: the audio
// path keeps the state and hands it in, block by block.
//
// Ratios are source frames per host frame; depths and targets are in source frames. Hosts do
// not take frames evenly (bursts, render-ahead, late blocks): the rules take the host's lead, the
// frames it has taken ahead of its smoothed clock (VodedeHostClock), so that the depth they judge
// is the one the buffer will have when the host is back on its clock, whatever the rhythm's phase.
struct VodedeDriftControl
{
    // A nominal ratio that moves by more than this is a new rate, and the resampler starts afresh.
    static constexpr double newRatioStep = 0.0001;
    // A source within this of the host's rate plays without resampling (local source only).
    static constexpr double unityTolerance = 0.0001;
    // A buffer deeper than this many targets, or dry, starts afresh at the target.
    static constexpr double resyncDepthInTargets = 6.0;
    // The ratio rises by this part of the depth's relative error ...
    static constexpr double gain = 0.05;
    // ... by no more than 0.4 % either way ...
    static constexpr double maxAdjust = 0.004;
    // ... and moves this part of the way to its aim each block, so jitter does not wobble the pitch.
    static constexpr double smoothing = 0.06;
    // The target keeps this many frames for the network's own jitter beyond the largest lead the
    // host takes lately: what the base target of 2400 leaves an even 512-frame host.
    static constexpr double networkAllowance = 1888.0;

    static bool isNewRatio (double ratio, double lastRatio) { return std::abs (ratio - lastRatio) > newRatioStep; }

    static bool needsResampling (double ratio) { return std::abs (ratio - 1.0) > unityTolerance; }

    // The depth to hold, as seen with the host on its clock: the base target, or the largest lead
    // the host takes lately (in source frames, its block included) and the network's allowance
    // when that is more, so that neither a burst nor the network's jitter empties the buffer. At
    // most half the ring, so that a resync always finds its frames there.
    static double targetDepth (double baseTarget, double largestLeadFrames, double capacityFrames)
    {
        // The lead is a difference of large sums: a hair over a whole frame is that frame.
        return std::min (std::max (baseTarget, std::ceil (largestLeadFrames - 1.0e-6) + networkAllowance),
                         capacityFrames / 2.0);
    }

    // Frames that piled up while no block ran (between connecting and the host's first block, or
    // while the host paused processing) would otherwise be drained at the control's 0.4 %,
    // playing sharp for up to a minute. The first block to find the stream, and the first after
    // a host pause that left the buffer above its target, start at the target depth instead. The
    // pause is told from the host's own timing: a burst of packets after a network delay is no
    // pause, and the control absorbs it. hostLead: source frames the host stands ahead of its
    // smoothed clock as the block starts (below 0 when behind it).
    static bool lateStart (double depth, double target, bool streamSeen, bool hostPaused, double hostLead = 0.0)
    {
        return depth > 0.0 && (! streamSeen || (hostPaused && depth + hostLead > target));
    }

    // A stream that starts before the host's clock model has seen its rhythm starts at the target
    // of that moment; once the model learns that the host runs further ahead, the target rises and
    // the buffer stands short of it by the lead it learnt, which the control would refill at its
    // slowest, playing flat for seconds. While the stream is this young (in host frames since it
    // started) ...
    static constexpr double youngStreamSeconds = 5.0;
    // ... a buffer short of a target that rose since the start by more than this part of it
    // starts afresh at the new target instead: one short gap right after the start. Less is left
    // to the control, and the network's jitter alone never makes a target rise.
    static constexpr double risenTargetMargin = 0.05;

    // startTarget: the target the stream started at (or last started afresh at while young).
    static bool startsShort (double depth, double target, double startTarget, bool young, double hostLead = 0.0)
    {
        const double margin = risenTargetMargin * target;
        return young && target > startTarget + margin && hostLead <= margin && depth + hostLead < target - margin;
    }

    // Deeper than this, or dry, the buffer starts afresh at the target: six targets, but never so
    // deep that the newest frames have begun to take the slots of unread ones.
    static double resyncBound (double target, double capacityFrames)
    {
        return std::min (resyncDepthInTargets * target, 0.75 * capacityFrames);
    }

    static bool needsResync (double depth, double target, bool late = false,
                             double capacityFrames = std::numeric_limits<double>::infinity(), double hostLead = 0.0)
    {
        return target > 0.0 && (late || depth <= 0.0 || depth + hostLead > resyncBound (target, capacityFrames));
    }

    // Where a resync puts the read position: the target with the host back on its clock, within
    // the resync bound.
    static double resyncDepth (double target, double capacityFrames, double hostLead = 0.0)
    {
        return std::clamp (target - hostLead, 0.0, resyncBound (target, capacityFrames));
    }

    // The smoothed ratio for this block, from the last one's and the depth after any resync (with
    // the host's lead added, so that it does not swing with the rhythm's phase).
    static double steer (double smoothedRatio, double ratio, double depth, double target)
    {
        const double error = target > 0.0 ? (depth - target) / target : 0.0;
        const double adjust = std::clamp (gain * error, -maxAdjust, maxAdjust);
        return smoothedRatio + smoothing * (ratio * (1.0 + adjust) - smoothedRatio);
    }
};

} // namespace corvane
