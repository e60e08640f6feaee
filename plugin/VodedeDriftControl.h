#pragma once

#include <algorithm>
#include <cmath>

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
    // Frames that arrive between two blocks beyond this many of the host's largest blocks (a
    // packet of slack each) mean the host ran no block meanwhile.
    static constexpr double pauseBlocks = 2.0;

    static bool isNewRatio (double ratio, double lastRatio) { return std::abs (ratio - lastRatio) > newRatioStep; }

    static bool needsResampling (double ratio) { return std::abs (ratio - 1.0) > unityTolerance; }

    // Frames that piled up while no block ran (between connecting and the host's first block, or
    // while the host paused processing) would otherwise be drained at the control's 0.4 %,
    // playing sharp for up to a minute. The first block to find the stream, and the first after
    // a pause, start at the target depth instead; counting in the largest block keeps hosts that
    // split their blocks from looking paused.
    static bool lateStart (double depth, bool streamSeen, double depthAfterLastPull, double largestBlock,
                           double packetFrames)
    {
        return depth > 0.0
               && (! streamSeen || depth - depthAfterLastPull > pauseBlocks * (largestBlock + packetFrames));
    }

    static bool needsResync (double depth, double target, bool late = false)
    {
        return target > 0.0 && (late || depth <= 0.0 || depth > resyncDepthInTargets * target);
    }

    // The smoothed ratio for this block, from the last one's and the depth after any resync.
    static double steer (double smoothedRatio, double ratio, double depth, double target)
    {
        const double error = target > 0.0 ? (depth - target) / target : 0.0;
        const double adjust = std::clamp (gain * error, -maxAdjust, maxAdjust);
        return smoothedRatio + smoothing * (ratio * (1.0 + adjust) - smoothedRatio);
    }
};

} // namespace corvane
