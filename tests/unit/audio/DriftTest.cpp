// The drift control on the network path, measured: the real client and processor against a rig
// whose clock runs fast or slow, with and without jitter and loss. Once settled, the jitter
// buffer must stay near its target, never resync, and the output must have no gap but the lost
// packets.
//
// The sweep runs on a virtual clock: the test sends each packet over loopback when the rig's
// clock has produced it (plus its jitter), waits until the client's receive thread has taken it,
// and calls processBlock when the host's clock has reached the block. The client keeps its real
// receive thread and real sockets; waiting for each packet to be taken makes the order of
// pushes and pulls, and so every figure, the same on every run. A shorter real-time run with the
// rig's own sending thread checks the same on the wall clock.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Sanitizers.h"
#include "plugin/VodedeDriftControl.h"
#include "unit/audio/AudioTestSupport.h"

using corvane::vodede::VodedePluginProcessor;

namespace
{
constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
constexpr int kFramesPerPacket = 252;
constexpr double kBlockSeconds = kBlock / kRate;

juce::MidiBuffer noMidi;

struct DriftCase
{
    double ppm;
    int jitterMs;
    double lossPercent;
};

struct DriftFigures
{
    double settleSeconds = 0.0;
    uint32_t minDepth = 0, maxDepth = 0;
    double meanDepth = 0.0;
    int resyncsAfterFill = 0;
    int gaps = 0;
    int clicks = 0;
};

// Watches the processor block by block, as the host's audio thread.
class DriftProbe
{
public:
    explicit DriftProbe (VodedePluginProcessor& processor) : p (processor), buffer (2, kBlock) {}

    void block()
    {
        auto& client = vodedetest::Access::net (p);
        if (p.netPacketsReceived() > 0)
        {
            const auto d = client.bufferDepthFrames();
            if (filled && corvane::VodedeDriftControl::needsResync (d, client.bufferTargetFrames()))
                ++resyncs;
            filled = true;
        }

        p.processBlock (buffer, noMidi);
        depths.push_back (p.netBufferDepthFrames());
        left.insert (left.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + kBlock);
    }

    float lastBlockMagnitude() const { return buffer.getMagnitude (0, 0, kBlock); }

    // Settled once every two-second mean of the depth stays within 32 frames of the mean of the
    // run's last ten seconds; the band and the gaps are counted from there on.
    DriftFigures figures (double amplitude, double sineHz) const
    {
        DriftFigures f;
        f.resyncsAfterFill = resyncs;
        const size_t perSecond = (size_t) std::lround (1.0 / kBlockSeconds);
        const size_t n = depths.size();
        if (n < 12 * perSecond)
            return f;

        const auto meanOf = [&] (size_t from, size_t to)
        {
            double s = 0.0;
            for (size_t i = from; i < to; ++i)
                s += depths[i];
            return s / (double) (to - from);
        };
        const double finalMean = meanOf (n - 10 * perSecond, n);

        size_t settled = 0;
        for (size_t end = 2 * perSecond; end <= n; end += perSecond / 4)
            if (std::abs (meanOf (end - 2 * perSecond, end) - finalMean) > 32.0)
                settled = end;
        f.settleSeconds = (double) settled * kBlockSeconds;

        f.minDepth = *std::min_element (depths.begin() + (long) settled, depths.end());
        f.maxDepth = *std::max_element (depths.begin() + (long) settled, depths.end());
        f.meanDepth = meanOf (settled, n);

        // Gaps: runs of 32 or more silent samples (the sine never lingers near 0 that long).
        // Clicks: second differences far above what the sine allows. Counted from the settling
        // or, when the control starts settled, from just after the stream's first sound: the
        // buffer primes itself with silence ahead of the first packet, and the step out of it
        // passes the interpolator's five-sample window.
        size_t from = settled * (size_t) kBlock;
        if (from < left.size() && left[from] == 0.0f)
        {
            while (from < left.size() && left[from] == 0.0f)
                ++from;
            from += 5;
        }
        const double w = 2.0 * M_PI * sineHz / kRate;
        const double clickLimit = 3.0 * amplitude * w * w + 2.0e-3;
        int run = 0;
        for (size_t i = from + 1; i + 1 < left.size(); ++i)
        {
            if (std::abs (left[i]) < 1.0e-4f)
            {
                if (++run == 32)
                    ++f.gaps;
            }
            else
            {
                run = 0;
            }
            if (std::abs ((double) left[i + 1] - 2.0 * left[i] + left[i - 1]) > clickLimit)
                ++f.clicks;
        }
        return f;
    }

private:
    VodedePluginProcessor& p;
    juce::AudioBuffer<float> buffer;
    std::vector<uint32_t> depths;
    std::vector<float> left;
    bool filled = false;
    int resyncs = 0;
};

// The rig's stream, packet by packet on a virtual clock, and the host's blocks on another.
DriftFigures simulate (const DriftCase& c, double seconds, int& lost)
{
    VodedePluginProcessor p;
    vodedetest::ScriptedNetRig rig;
    if (! vodedetest::connectTo (p, rig))
        return {};
    p.prepareToPlay (kRate, kBlock);
    DriftProbe probe (p);

    std::mt19937 rng (1234u + (uint32_t) std::abs (c.ppm) + (uint32_t) c.jitterMs);
    std::uniform_real_distribution<double> unit (0.0, 1.0);
    const double rigRate = kRate * (1.0 + c.ppm * 1.0e-6);

    std::multimap<double, uint64_t> inFlight; // arrival time → first frame
    // A rig that has been running for ten minutes when the plug-in subscribes.
    const uint64_t firstFrame = 600 * 48000;
    uint64_t produced = 0, sent = 0;
    lost = 0;
    const int blocks = (int) (seconds / kBlockSeconds);

    for (int b = 0; b < blocks; ++b)
    {
        const double now = (b + 1) * kBlockSeconds;

        // Every packet whose last frame the rig has produced by now leaves, late by its jitter.
        while ((double) (produced + kFramesPerPacket) / rigRate <= now)
        {
            const double ready = (double) (produced + kFramesPerPacket) / rigRate;
            const bool drop = unit (rng) * 100.0 < c.lossPercent;
            const double late = unit (rng) * c.jitterMs * 1.0e-3;
            if (drop)
                ++lost;
            else
                inFlight.emplace (ready + late, firstFrame + produced);
            produced += kFramesPerPacket;
        }

        while (! inFlight.empty() && inFlight.begin()->first <= now)
        {
            rig.sendFrames (inFlight.begin()->second, kFramesPerPacket);
            inFlight.erase (inFlight.begin());
            ++sent;
        }

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
        while (p.netPacketsReceived() < sent && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::microseconds (20));
        if (p.netPacketsReceived() < sent)
            return {};

        probe.block();
    }
    return probe.figures (0.25, 440.0);
}

void report (const char* kind, const DriftCase& c, const DriftFigures& f, int lost)
{
    std::printf ("%s %+6.0f ppm, jitter %d ms, loss %.0f %%: settled after %.1f s, depth %u..%u (mean %.0f), "
                 "resyncs %d, gaps %d (lost packets %d), clicks %d\n",
                 kind, c.ppm, c.jitterMs, c.lossPercent, f.settleSeconds, f.minDepth, f.maxDepth, f.meanDepth,
                 f.resyncsAfterFill, f.gaps, lost, f.clicks);
}

void expectHeldAtTarget (const DriftCase& c, const DriftFigures& f, int lost)
{
    const auto what = ::testing::Message()
                      << c.ppm << " ppm, jitter " << c.jitterMs << " ms, loss " << c.lossPercent << " %";
    EXPECT_EQ (f.resyncsAfterFill, 0) << what;
    EXPECT_LT (f.settleSeconds, 15.0) << what;
    EXPECT_NEAR (f.meanDepth, 2400.0, 200.0) << what;
    EXPECT_GE (f.minDepth, 1400u) << what;
    EXPECT_LE (f.maxDepth, 3400u) << what;
    EXPECT_LE (f.gaps, lost) << what;
    if (lost == 0)
    {
        EXPECT_EQ (f.clicks, 0) << what;
    }
}
} // namespace

// One test per clock error, each over the four kinds of network: clean, jittery, lossy, both.
class DriftControlSweep : public ::testing::TestWithParam<double>
{
};

TEST_P (DriftControlSweep, HoldsTheDepthOnAVirtualClock)
{
    for (const auto& noise :
         { DriftCase { 0, 0, 0.0 }, DriftCase { 0, 5, 0.0 }, DriftCase { 0, 0, 1.0 }, DriftCase { 0, 5, 1.0 } })
    {
        const DriftCase c { GetParam(), noise.jitterMs, noise.lossPercent };
        int lost = 0;
        const auto f = simulate (c, 40.0, lost);
        report ("virtual", c, f, lost);
        expectHeldAtTarget (c, f, lost);
    }
}

INSTANTIATE_TEST_SUITE_P (ClockErrors, DriftControlSweep,
                          ::testing::Values (0.0, 100.0, -100.0, 1000.0, -1000.0, 3000.0, -3000.0),
                          [] (const auto& info)
                          {
                              const auto ppm = (int) info.param;
                              return (ppm < 0 ? "minus" : "plus") + std::to_string (std::abs (ppm)) + "ppm";
                          });

//==============================================================================
// The same on the wall clock: the rig's own sending thread over loopback, and processBlock at
// the host's pace from this thread. Only in the optimised build: under a sanitizer every thread
// runs several times slower and unevenly, and its wall-clock figures would gate nothing real.

namespace
{
void runInRealTime (const DriftCase& c)
{
    if (VODEDE_SANITIZED)
        GTEST_SKIP() << "wall-clock run: optimised build only";

    vodederig::UdpRigOptions o;
    o.clockErrorPpm = c.ppm;
    o.jitterMs = c.jitterMs;
    o.lossPercent = c.lossPercent;
    o.sineHz = 440.0;
    o.amplitude = 0.25f;
    vodederig::RigUdpServer rig (o);
    ASSERT_TRUE (rig.startOnOwnLoopback());
    // Let the rig run a little first, as a plug-in usually joins a stream that is under way.
    std::this_thread::sleep_for (std::chrono::milliseconds (200));

    VodedePluginProcessor p;
    p.setSourceMode (VodedePluginProcessor::SourceMode::Network);
    p.setNetworkTarget (rig.address(), {});
    p.connectNetwork();
    ASSERT_TRUE (vodedetest::waitFor ([&] { return p.netPacketsReceived() > 0; }));
    p.prepareToPlay (kRate, kBlock);
    DriftProbe probe (p);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const int blocks = (int) (20.0 / kBlockSeconds);
    double worstLateMs = 0.0;
    float loudest = 0.0f;
    for (int b = 0; b < blocks; ++b)
    {
        const auto due =
            start
            + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> ((b + 1) * kBlockSeconds));
        std::this_thread::sleep_until (due);
        worstLateMs = std::max (worstLateMs, std::chrono::duration<double, std::milli> (Clock::now() - due).count());
        probe.block();
        loudest = std::max (loudest, probe.lastBlockMagnitude());
    }

    // Packets the rig dropped on purpose, give or take the few still on their way.
    const int lost = (int) (rig.audioPacketsSent() - p.netPacketsReceived()) + 2;
    const auto f = probe.figures (0.25, 440.0);
    report ("real-time", c, f, lost);

    // On the wall clock both this thread and the rig's sending thread share the machine with
    // whatever else runs, and either one running late moves the depth by as much as it is late.
    // The band is therefore measured on the virtual clock above; here the figures are reported,
    // and what a machine that kept both threads on time must show is checked: the control
    // settles near its target and the buffer never has to start afresh. A thread held up for
    // more than 20 ms (a host that stops that long counts as pausing, and a rig more than
    // 50 ms late empties the buffer) makes the run a report only; the stream must still play.
    const double rigLateMs = rig.worstSendLateMs();
    EXPECT_GT (loudest, 0.1f);
    if (worstLateMs > 20.0 || rigLateMs > 20.0)
    {
        std::printf ("held up: this thread up to %.0f ms, the rig's up to %.0f ms; figures reported only\n",
                     worstLateMs, rigLateMs);
        return;
    }
    EXPECT_EQ (f.resyncsAfterFill, 0);
    EXPECT_LT (f.settleSeconds, 15.0);
    EXPECT_NEAR (f.meanDepth, 2400.0, 300.0);
}
} // namespace

TEST (DriftControl, RealTimeMatchedClocks) { runInRealTime ({ 0.0, 0, 0.0 }); }
TEST (DriftControl, RealTimeFastRigWithJitterAndLoss) { runInRealTime ({ 1000.0, 3, 1.0 }); }
TEST (DriftControl, RealTimeSlowRigWithJitterAndLoss) { runInRealTime ({ -3000.0, 3, 1.0 }); }

//==============================================================================
// Frames that pile up while the host runs no block, before its first block after connecting or
// while it pauses processing, must not play sharp for long: the stream starts at the target
// depth again, so five seconds later its pitch is within 0.01 %. On the virtual clock, with a
// rig whose clock is exact.

namespace
{
struct Schedule
{
    const char* name;
    double firstBlockAt; // virtual seconds before the host's first block
    double pauseAt;      // the host runs no block from here ...
    double pauseFor;     // ... for this long
};

struct Played
{
    std::vector<float> left;
    size_t resumedAt = 0; // sample of the first block after the late start or the pause
    bool ok = false;
};

// The rig streams at exactly 48000 Hz; the host's blocks follow the same clock but for the
// schedule's gaps, during which the rig goes on sending.
Played play (const Schedule& s, double secondsAfter)
{
    Played out;
    VodedePluginProcessor p;
    vodedetest::ScriptedNetRig rig;
    if (! vodedetest::connectTo (p, rig))
        return out;
    p.prepareToPlay (kRate, kBlock);
    juce::AudioBuffer<float> buffer (2, kBlock);

    const uint64_t firstFrame = 600 * 48000;
    uint64_t produced = 0, sent = 0;
    const double end = std::max (s.firstBlockAt, s.pauseAt + s.pauseFor) + secondsAfter;
    bool waiting = true;

    for (int b = 0; (b + 1) * kBlockSeconds <= end; ++b)
    {
        const double now = (b + 1) * kBlockSeconds;
        for (; (double) (produced + kFramesPerPacket) / kRate <= now; produced += kFramesPerPacket, ++sent)
            rig.sendFrames (firstFrame + produced, kFramesPerPacket);
        if (! vodedetest::waitFor ([&] { return p.netPacketsReceived() >= sent; }))
            return out;

        const bool idle = now < s.firstBlockAt || (now >= s.pauseAt && now < s.pauseAt + s.pauseFor);
        if (idle)
        {
            waiting = true;
            continue;
        }
        if (waiting && now >= s.pauseAt)
            out.resumedAt = out.left.size();
        waiting = false;

        p.processBlock (buffer, noMidi);
        out.left.insert (out.left.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + kBlock);
    }
    out.ok = true;
    return out;
}

// From the rising zero crossings of one second, placed between samples.
double frequencyOf (const std::vector<float>& x, size_t from, size_t count)
{
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (size_t i = from + 1; i < from + count && i < x.size(); ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
        {
            const double at = (double) (i - 1) + (double) -x[i - 1] / ((double) x[i] - x[i - 1]);
            if (first < 0.0)
                first = at;
            last = at;
            ++crossings;
        }
    return crossings >= 2 ? (crossings - 1) * kRate / (last - first) : 0.0;
}
} // namespace

TEST (LateStart, PlaysAtPitchFiveSecondsLater)
{
    const Schedule schedules[] = {
        // A project restored, connected and receiving well before playback starts.
        { "first block 200 ms after connecting", 0.2, 0.0, 0.0 },
        { "host pauses 200 ms", 0.0, 2.0, 0.2 },
        { "host pauses three blocks", 0.0, 2.0, 3 * kBlockSeconds },
    };

    for (const auto& s : schedules)
    {
        const auto played = play (s, 6.1);
        ASSERT_TRUE (played.ok) << s.name;
        const double hz = frequencyOf (played.left, played.resumedAt + (size_t) (5.0 * kRate), (size_t) kRate);
        std::printf ("%s: %.4f Hz 5 s later\n", s.name, hz);
        EXPECT_NEAR (hz, 440.0, 440.0 * 1.0e-4) << s.name;
    }
}

// The resync rule at its edges, with the host's largest block at 512 frames and packets of 252:
// more than 2 × (512 + 252) = 1528 frames arriving between two blocks is a pause, fewer is a
// host that ran its blocks, however it split them.
TEST (LateStart, ResyncRuleAtItsEdges)
{
    struct Case
    {
        const char* what;
        double depth;
        bool streamSeen;
        double depthAfterLastPull;
        double target;
        bool late, resync;
    };
    const Case cases[] = {
        { "nothing arrived yet", 0, false, 0, 2400, false, true },
        { "first block to find the stream", 300, false, 0, 2400, true, true },
        { "one block and a packet arrived", 2400 + 764, true, 2400, 2400, false, false },
        { "exactly two blocks and two packets arrived", 2400 + 1528, true, 2400, 2400, false, false },
        { "one frame more", 2400 + 1529, true, 2400, 2400, true, true },
        { "dry while playing", 0, true, 2400, 2400, false, true },
        { "no target: left alone", 2400, false, 0, 0, true, false },
    };

    using corvane::VodedeDriftControl;
    for (const auto& c : cases)
    {
        const bool late = VodedeDriftControl::lateStart (c.depth, c.streamSeen, c.depthAfterLastPull, 512.0, 252.0);
        EXPECT_EQ (late, c.late) << c.what;
        EXPECT_EQ (VodedeDriftControl::needsResync (c.depth, c.target, late), c.resync) << c.what;
    }
}
