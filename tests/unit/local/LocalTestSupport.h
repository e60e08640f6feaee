#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <juce_core/juce_core.h>

#include "RigLocalWriter.h"

#include "support/TempHome.h"
#include "support/ProcessorTestAccess.h"
#include "support/RigProcess.h"
#include "support/ThreadCount.h"

namespace vodedetest
{
// A name for a shared-memory object that no parallel test run uses.
inline std::string uniqueShmName (const std::string& tag)
{
    static std::atomic<int> counter { 0 };
    return "/vodede-t" + std::to_string (::getpid()) + "-" + std::to_string (++counter) + "-" + tag;
}

// Polls without running the message loop, so the processor's own timer stays quiet.
inline bool waitFor (const std::function<bool()>& condition, int timeoutMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return true;
}

// A rig of one stream served in this process, whose writer the test moves by hand.
struct InProcessRig
{
    explicit InProcessRig (uint32_t ringFrames, uint32_t rate = 48000)
    {
        vodederig::LocalRigConfig config;
        config.streams.resize (1);
        config.streams[0].shmName = uniqueShmName ("inproc");
        config.streams[0].ringFrames = ringFrames;
        config.streams[0].sampleRate = rate;
        config.streams[0].pattern = vodederig::LocalPattern::Count;
        rig.emplace (config);
        started = rig->start();
    }

    vodederig::LocalRegionWriter& writer() { return *rig->regions()[0]; }
    const std::string& name() { return writer().name(); }

    TempHome home;
    std::optional<vodederig::LocalRig> rig;
    bool started = false;
};

// The frame that a read of the counting pattern delivered, or -1 when its two samples are not
// one frame's pair (a torn or silent frame).
inline int64_t frameOf (const float* frame)
{
    if (frame[1] != frame[0] + 0.125f || frame[0] < 0.0f)
        return -1;
    return static_cast<int64_t> (frame[0]);
}
} // namespace vodedetest
