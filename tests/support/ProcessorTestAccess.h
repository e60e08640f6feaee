#pragma once

#include <atomic>
#include <functional>
#include <optional>

#include "plugin/VodedePluginProcessor.h"

namespace corvane::vodede
{
// The tests' window into the processor: its local source, its audio path and its discovery list.
struct VodedeProcessorTestAccess
{
    using P = VodedePluginProcessor;

    static void tick (P& p) { p.timerCallback(); }
    static bool ready (const P& p) { return p.localReady.load(); }
    static std::atomic<bool>& busyFlag (P& p) { return p.localBusy; }
    static std::optional<corvane::VodedeRingReader>& ring (P& p) { return p.ringReader; }
    static const VodedeShmReader& shm (const P& p) { return p.shmReader; }
    static int readLocal (P& p, float* dst, int frames) { return p.readLocal (dst, frames); }
    static double localRate (const P& p) { return p.localRate.load(); }
    static bool resampling (const P& p) { return p.resamplingLocal; }
    static uint32_t targetLatency (const P& p) { return p.targetLatencyFrames(); }
    static void setHostRate (P& p, double rate) { p.hostRate = rate; }

    static double smoothedRatio (const P& p) { return p.smoothedRatio; }
    static double lastRatio (const P& p) { return p.lastRatio; }
    static int fifoAvailable (const P& p) { return p.resampler.fifoAvailable(); }
    static VodedeNetClient& net (P& p) { return p.netClient; }
    static VodedeMdnsBrowser& browser (P& p) { return p.mdnsBrowser; }
    // As if the previous block had found a stream playing for long and the host had run it just now.
    static void continueNetStream (P& p)
    {
        p.netStreamSeen = true;
        p.netStreamAge = 1.0e12;
        p.hostClock.reset();
    }

    // The clock the host's blocks are timed by, in seconds.
    static void setHostClock (P& p, std::function<double()> clock) { p.hostClockSeconds = std::move (clock); }
    // A host on time with blocks of `seconds`: every block is read the clock once, and finds it
    // that much further on. For tests that send blocks back to back and mean a host on real time.
    static void stepHostClock (P& p, double seconds)
    {
        setHostClock (p, [now = 0.0, seconds]() mutable { return now += seconds; });
    }

    // Puts rigs into the discovery list as the discovery thread would.
    static void addRig (P& p, const DiscoveredRig& rig)
    {
        p.mdnsBrowser.onResolved (rig.name, rig.host, rig.port, rig.streams, rig.pluginVersion);
    }

    static void removeRig (P& p, const juce::String& name) { p.mdnsBrowser.onRemoved (name); }
};
} // namespace corvane::vodede
