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
// Ratios are source frames per host frame; depths and targets are in source frames.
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
    // The target keeps this many frames beyond the largest block the host sends lately: what the
    // base target of 2400 leaves a 2048-frame block, so blocks up to that size keep the base.
    static constexpr double blockMargin = 352.0;
    // A host that starts a block later than the previous one's length plus its largest block and a
    // packet (at least this many seconds) ran no block meanwhile: a host pause.
    static constexpr double minPauseSeconds = 0.010;

    static bool isNewRatio (double ratio, double lastRatio) { return std::abs (ratio - lastRatio) > newRatioStep; }

    static bool needsResampling (double ratio) { return std::abs (ratio - 1.0) > unityTolerance; }

    // The depth to hold: the base target, or the largest block the host sends lately (in source
    // frames) and the margin when that is more, so that one block's pull never empties the
    // buffer. At most half the ring, so that a resync always finds its frames there.
    static double targetDepth (double baseTarget, double largestBlockFrames, double capacityFrames)
    {
        return std::min (std::max (baseTarget, std::ceil (largestBlockFrames) + blockMargin), capacityFrames / 2.0);
    }

    // How long the host may take beyond a block's length before it counts as paused.
    static double pauseAllowance (double largestBlockSeconds, double packetSeconds)
    {
        return std::max (minPauseSeconds, largestBlockSeconds + packetSeconds);
    }

    // Frames that piled up while no block ran (between connecting and the host's first block, or
    // while the host paused processing) would otherwise be drained at the control's 0.4 %,
    // playing sharp for up to a minute. The first block to find the stream, and the first after
    // a host pause that left the buffer above its target, start at the target depth instead. The
    // pause is told from the host's own timing: a burst of packets after a network delay is no
    // pause, and the control absorbs it.
    static bool lateStart (double depth, double target, bool streamSeen, bool hostPaused)
    {
        return depth > 0.0 && (! streamSeen || (hostPaused && depth > target));
    }

    // Deeper than this, or dry, the buffer starts afresh at the target: six targets, but never so
    // deep that the newest frames have begun to take the slots of unread ones.
    static double resyncBound (double target, double capacityFrames)
    {
        return std::min (resyncDepthInTargets * target, 0.75 * capacityFrames);
    }

    static bool needsResync (double depth, double target, bool late = false,
                             double capacityFrames = std::numeric_limits<double>::infinity())
    {
        return target > 0.0 && (late || depth <= 0.0 || depth > resyncBound (target, capacityFrames));
    }

    // The smoothed ratio for this block, from the last one's and the depth after any resync.
    static double steer (double smoothedRatio, double ratio, double depth, double target)
    {
        const double error = target > 0.0 ? (depth - target) / target : 0.0;
        const double adjust = std::clamp (gain * error, -maxAdjust, maxAdjust);
        return smoothedRatio + smoothing * (ratio * (1.0 + adjust) - smoothedRatio);
    }
};

// Tells a host that ran no block for a while from one that ran them on time, by a steady clock
// read at the start of each block.
class VodedeHostPause
{
public:
    void reset() { seen = false; }

    // now and blockSeconds of the block that starts; true when the time since the previous block
    // began exceeds that block's length by more than allowanceSeconds.
    bool blockStarts (double now, double blockSeconds, double allowanceSeconds)
    {
        const bool paused = seen && now - previousStart - previousSeconds > allowanceSeconds;
        seen = true;
        previousStart = now;
        previousSeconds = blockSeconds;
        return paused;
    }

private:
    bool seen = false;
    double previousStart = 0.0, previousSeconds = 0.0;
};

} // namespace corvane
