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
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/HostTiming.h"
#include "support/Sanitizers.h"
#include "plugin/VodedeDriftControl.h"
#include "plugin/VodedeRecentBlocks.h"
#include "unit/audio/AudioTestSupport.h"
#include "unit/network/NetClientTestAccess.h"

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
    int block = kBlock;
    bool orderKept = false;                                 // jitter that delays packets without reordering them
    std::optional<vodedetest::HostTiming::Pattern> host {}; // even blocks of `block` when not given
};

struct DriftFigures
{
    double settleSeconds = 0.0;
    uint32_t minDepth = 0, maxDepth = 0;
    double meanDepth = 0.0;
    int resyncsAfterFill = 0;
    int resyncsAfterSettling = 0;
    int gaps = 0;
    int clicks = 0;
    double hz = 0.0;           // the output's pitch from the settling on
    double worstHzError = 0.0; // the largest relative error of a two-second pitch from then on
};

double frequencyOf (const std::vector<float>& x, size_t from, size_t count);

// Watches the processor block by block, as the host's audio thread; blocks may vary in length up
// to maxBlock.
class DriftProbe
{
public:
    DriftProbe (VodedePluginProcessor& processor, int maxBlock = kBlock) : p (processor), buffer (2, maxBlock) {}

    // A resync shows as a read position that moved by other than what the block consumed (its
    // length × the ratio, a few frames either way); the first block to find the stream starts
    // the buffer at its target on purpose and is not counted.
    void run (int frames = kBlock)
    {
        auto* jb = corvane::vodede::VodedeNetClientTestAccess::buffer (vodedetest::Access::net (p));
        const bool streaming = p.netPacketsReceived() > 0 && jb != nullptr;
        const uint64_t before = streaming ? jb->readPosition() : 0;

        juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), 2, frames);
        p.processBlock (block, noMidi);

        if (streaming)
        {
            const double moved = (double) (jb->readPosition() - before);
            const double consumed = frames * vodedetest::Access::smoothedRatio (p);
            if (filled && std::abs (moved - consumed) > frames * 0.005 + 8.0)
            {
                ++resyncs;
                resyncsAt.push_back (left.size());
            }
            filled = true;
        }
        starts.push_back (left.size());
        depths.push_back (p.netBufferDepthFrames());
        left.insert (left.end(), block.getReadPointer (0), block.getReadPointer (0) + frames);
        last = frames;
    }

    float lastBlockMagnitude() const { return buffer.getMagnitude (0, 0, last); }

    // Settled once every two-second mean of the depth stays within 32 frames of the mean of the
    // run's last ten seconds; the band and the gaps are counted from there on. Means weigh each
    // block's depth by its length, so that they are the latency the depth costs.
    DriftFigures figures (double amplitude, double sineHz, double settledAfter = -1.0, double rigClock = 1.0) const
    {
        DriftFigures f;
        f.resyncsAfterFill = resyncs;
        const size_t n = depths.size();
        const auto total = (double) left.size();
        if (total < 12.0 * kRate)
            return f;

        // The first block that starts at or after `seconds` of the host's frames.
        const auto blockAt = [&] (double seconds) {
            return (size_t) (std::lower_bound (starts.begin(), starts.end(), (size_t) (seconds * kRate))
                             - starts.begin());
        };
        const auto lengthOf = [&] (size_t i)
        { return (double) ((i + 1 < n ? starts[i + 1] : left.size()) - starts[i]); };
        const auto meanOf = [&] (size_t from, size_t to)
        {
            double s = 0.0, w = 0.0;
            for (size_t i = from; i < to; ++i)
            {
                s += depths[i] * lengthOf (i);
                w += lengthOf (i);
            }
            return w > 0.0 ? s / w : 0.0;
        };
        const double seconds = total / kRate;
        const double finalMean = meanOf (blockAt (seconds - 10.0), n);

        double settledSeconds = 0.0;
        if (settledAfter >= 0.0)
            settledSeconds = settledAfter;
        else
            for (double end = 2.0; end <= seconds; end += 0.25)
                if (std::abs (meanOf (blockAt (end - 2.0), blockAt (end)) - finalMean) > 32.0)
                    settledSeconds = end;
        const size_t settled = std::min (blockAt (settledSeconds), n - 1);
        f.settleSeconds = (double) starts[settled] / kRate;

        f.resyncsAfterSettling =
            (int) std::count_if (resyncsAt.begin(), resyncsAt.end(), [&] (size_t at) { return at >= starts[settled]; });
        f.minDepth = *std::min_element (depths.begin() + (long) settled, depths.end());
        f.maxDepth = *std::max_element (depths.begin() + (long) settled, depths.end());
        f.meanDepth = meanOf (settled, n);

        // Gaps: runs of 32 or more silent samples (the sine never lingers near 0 that long).
        // Clicks: second differences far above what the sine allows. Counted from the settling
        // or, when the control starts settled, from just after the stream's first sound: the
        // buffer primes itself with silence ahead of the first packet, and the step out of it
        // passes the interpolator's five-sample window.
        size_t from = starts[settled];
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
        f.hz = frequencyOf (left, from, left.size() - from);
        const double expected = sineHz * rigClock;
        for (size_t at = from; at + (size_t) (2.0 * kRate) <= left.size(); at += (size_t) kRate)
            f.worstHzError =
                std::max (f.worstHzError, std::abs (frequencyOf (left, at, (size_t) (2.0 * kRate)) / expected - 1.0));
        return f;
    }

private:
    VodedePluginProcessor& p;
    juce::AudioBuffer<float> buffer;
    std::vector<size_t> starts;    // each block's first output frame
    std::vector<size_t> resyncsAt; // the first output frame of each block that resynced
    std::vector<uint32_t> depths;
    std::vector<float> left;
    int last = 0;
    bool filled = false;
    int resyncs = 0;
};

// The rig's stream, packet by packet on a virtual clock, and the host's blocks on another: even
// blocks of c.block, or the host timing of c.host.
DriftFigures simulate (const DriftCase& c, double seconds, int& lost, double settledAfter = -1.0)
{
    VodedePluginProcessor p;
    vodedetest::ScriptedNetRig rig;
    if (! vodedetest::connectTo (p, rig))
        return {};
    vodedetest::HostTiming timing (c.host.has_value() ? *c.host : vodedetest::HostTiming::even (c.block), kRate);
    p.prepareToPlay (kRate, timing.maxBlock());
    DriftProbe probe (p, timing.maxBlock());
    double now = 0.0;
    vodedetest::Access::setHostClock (p, [&now] { return now; });

    std::mt19937 rng (1234u + (uint32_t) std::abs (c.ppm) + (uint32_t) c.jitterMs);
    std::uniform_real_distribution<double> unit (0.0, 1.0);
    const double rigRate = kRate * (1.0 + c.ppm * 1.0e-6);

    std::multimap<double, uint64_t> inFlight; // arrival time → first frame
    // A rig that has been running for ten minutes when the plug-in subscribes.
    const uint64_t firstFrame = 600 * 48000;
    uint64_t produced = 0, sent = 0;
    double lastArrival = 0.0;
    lost = 0;

    for (auto block = timing.next(); block.start <= seconds; block = timing.next())
    {
        now = block.start;

        // Every packet whose last frame the rig has produced by now leaves, late by its jitter.
        while ((double) (produced + kFramesPerPacket) / rigRate <= now)
        {
            const double ready = (double) (produced + kFramesPerPacket) / rigRate;
            const bool drop = unit (rng) * 100.0 < c.lossPercent;
            double arrival = ready + unit (rng) * c.jitterMs * 1.0e-3;
            if (c.orderKept)
                arrival = std::max (arrival, lastArrival);
            if (drop)
            {
                ++lost;
            }
            else
            {
                inFlight.emplace (arrival, firstFrame + produced);
                lastArrival = arrival;
            }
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

        probe.run (block.frames);
    }
    return probe.figures (0.25, 440.0, settledAfter, 1.0 + c.ppm * 1.0e-6);
}

void report (const char* kind, const DriftCase& c, const DriftFigures& f, int lost)
{
    const auto host =
        c.host.has_value() ? vodedetest::HostTiming (*c.host, kRate).name() : "block " + std::to_string (c.block);
    std::printf ("%s %+6.0f ppm, jitter %d ms%s, loss %.0f %%, %s: settled after %.1f s, depth %u..%u "
                 "(mean %.0f = %.1f ms), resyncs %d (%d after settling), gaps %d (lost packets %d), clicks %d, %.3f Hz "
                 "(worst 2 s %.3f %%)\n",
                 kind, c.ppm, c.jitterMs, c.orderKept ? " in order" : "", c.lossPercent, host.c_str(), f.settleSeconds,
                 f.minDepth, f.maxDepth, f.meanDepth, f.meanDepth / kRate * 1000.0, f.resyncsAfterFill,
                 f.resyncsAfterSettling, f.gaps, lost, f.clicks, f.hz, f.worstHzError * 100.0);
}

// What a listener hears once the control has settled: no resync, no gap but a lost packet, no
// click without loss, and the rig's pitch within 0.05 %.
void expectCleanAndInTune (const DriftCase& c, const DriftFigures& f, int lost)
{
    const auto what = ::testing::Message() << c.ppm << " ppm, jitter " << c.jitterMs << " ms, block " << c.block;
    EXPECT_EQ (f.resyncsAfterFill, 0) << what;
    EXPECT_LT (f.settleSeconds, 15.0) << what;
    EXPECT_LE (f.gaps, lost) << what;
    if (lost == 0)
    {
        EXPECT_EQ (f.clicks, 0) << what;
    }
    const double rigHz = 440.0 * (1.0 + c.ppm * 1.0e-6);
    EXPECT_NEAR (f.hz, rigHz, rigHz * 5.0e-4) << what;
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

// Packets delayed at random up to 40 ms, as on Wi-Fi, but in order: a burst after a delay is no
// host pause, so nothing resyncs and the pitch stays the rig's.
TEST (DriftControl, JitterWithinTheTargetNeverResyncs)
{
    for (const int jitterMs : { 0, 20, 30, 40 })
        for (const double ppm : { 0.0, 1000.0, -1000.0 })
        {
            const DriftCase c { ppm, jitterMs, 0.0, kBlock, true };
            int lost = 0;
            const auto f = simulate (c, 40.0, lost, 10.0);
            report ("virtual", c, f, lost);
            expectCleanAndInTune (c, f, lost);
        }
}

// Blocks larger than the base target: the target covers the block, so each block finds its
// frames in the buffer.
TEST (DriftControl, LargeHostBlocksPlayWhole)
{
    for (const int block : { 2048, 4096, 8192 })
        for (const auto& noise : { DriftCase { 0, 0, 0.0 }, DriftCase { 1000, 0, 0.0 }, DriftCase { -1000, 0, 0.0 },
                                   DriftCase { 0, 5, 0.0 } })
        {
            const DriftCase c { noise.ppm, noise.jitterMs, 0.0, block, true };
            int lost = 0;
            const auto f = simulate (c, 40.0, lost, 10.0);
            report ("virtual", c, f, lost);
            expectCleanAndInTune (c, f, lost);
        }
}

// Hosts as they really call processBlock: in bursts, split periods, ahead of time, late now and
// then, in blocks of any size. Whatever the rhythm, once settled nothing resyncs, nothing is
// silent, and the pitch is the rig's within 0.05 %. One test per rhythm, so that each runs
// within its own time limit in the slower instrumented builds.
class EveryHostRhythm : public ::testing::TestWithParam<vodedetest::HostTiming::Pattern>
{
};

TEST_P (EveryHostRhythm, PlaysClean)
{
    using T = vodedetest::HostTiming;
    const auto pattern = GetParam();
    struct Network
    {
        int jitterMs;
        bool orderKept;
    };
    for (const auto network : { Network { 5, false }, Network { 40, true } })
        for (const double ppm : { 0.0, 1000.0, -1000.0 })
        {
            DriftCase c { ppm, network.jitterMs, 0.0, kBlock, network.orderKept, pattern };
            int lost = 0;
            const auto f = simulate (c, 30.0, lost, 10.0);
            report ("rhythm", c, f, lost);
            const auto what = ::testing::Message() << T (pattern, kRate).name() << ", " << ppm << " ppm, jitter "
                                                   << network.jitterMs << " ms";
            EXPECT_EQ (f.resyncsAfterSettling, 0) << what;
            EXPECT_EQ (f.gaps, 0) << what;
            EXPECT_EQ (f.clicks, 0) << what;
            const double rigHz = 440.0 * (1.0 + ppm * 1.0e-6);
            EXPECT_NEAR (f.hz, rigHz, rigHz * 5.0e-4) << what;
            // Jitter of 40 ms moves a two-second pitch by up to 0.09 % even with even blocks;
            // a target that swung with the rhythm would move it by up to 0.4 %.
            EXPECT_LT (f.worstHzError, 2.0e-3) << what;
        }
}

INSTANTIATE_TEST_SUITE_P (
    DriftControl, EveryHostRhythm,
    ::testing::Values (vodedetest::HostTiming::even (128), vodedetest::HostTiming::even (1024),
                       vodedetest::HostTiming::even (2048), vodedetest::HostTiming::even (4096),
                       vodedetest::HostTiming::even (8192), vodedetest::HostTiming::bursts (3, 256),
                       vodedetest::HostTiming::bursts (4, 512), vodedetest::HostTiming::bursts (8, 256),
                       vodedetest::HostTiming::bursts (8, 128), vodedetest::HostTiming::bursts (16, 256),
                       vodedetest::HostTiming::splitPeriod (2048, 4), vodedetest::HostTiming::splitPeriod (1024, 3),
                       vodedetest::HostTiming::renderAhead (512, 0.2),
                       vodedetest::HostTiming::lateBlocks (512, 0.005, 0.030),
                       vodedetest::HostTiming::randomSizes (64, 1024),
                       vodedetest::HostTiming::oneLongBlock (512, 8192, 15.0)),
    [] (const auto& info)
    {
        std::string name;
        for (const char ch : vodedetest::HostTiming (info.param, kRate).name())
            name += std::isalnum (static_cast<unsigned char> (ch)) ? ch : '_';
        return name + "_" + std::to_string (info.index);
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
    o.jitterKeepsOrder = c.orderKept;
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
    p.prepareToPlay (kRate, c.block);
    DriftProbe probe (p, c.block);
    const double blockSeconds = c.block / kRate;

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const int blocks = (int) (20.0 / blockSeconds);
    double worstLateMs = 0.0;
    float loudest = 0.0f;
    for (int b = 0; b < blocks; ++b)
    {
        const auto due =
            start
            + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> ((b + 1) * blockSeconds));
        std::this_thread::sleep_until (due);
        worstLateMs = std::max (worstLateMs, std::chrono::duration<double, std::milli> (Clock::now() - due).count());
        probe.run (c.block);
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
    if (c.lossPercent == 0.0)
    {
        EXPECT_EQ (f.gaps, 0);
    }
    // One depth reading per 85 or 171 ms block moves the 2-second means of the depth and the pitch
    // measured over a 20 s run by more than their bounds however well the control holds: for long
    // blocks the settling, the band and the pitch are checked on the virtual clock, and here only
    // that the buffer never starts afresh or runs dry.
    if (c.block > kBlock)
        return;
    EXPECT_LT (f.settleSeconds, 15.0);
    EXPECT_NEAR (f.meanDepth, 2400.0, 300.0);
    if (c.lossPercent == 0.0)
    {
        EXPECT_NEAR (f.hz, 440.0 * (1.0 + c.ppm * 1.0e-6), 440.0 * 5.0e-4);
    }
}
} // namespace

TEST (DriftControl, RealTimeMatchedClocks) { runInRealTime ({ 0.0, 0, 0.0 }); }
TEST (DriftControl, RealTimeFastRigWithJitterAndLoss) { runInRealTime ({ 1000.0, 3, 1.0 }); }
TEST (DriftControl, RealTimeSlowRigWithJitterAndLoss) { runInRealTime ({ -3000.0, 3, 1.0 }); }
TEST (DriftControl, RealTimeBlocksOf4096) { runInRealTime ({ 0.0, 0, 0.0, 4096 }); }
TEST (DriftControl, RealTimeBlocksOf8192) { runInRealTime ({ 0.0, 0, 0.0, 8192 }); }

//==============================================================================
// Frames that pile up while the host runs no block, before its first block after connecting or
// while it pauses processing, must not play sharp for long: the stream starts at the target
// depth again, so five seconds later its pitch is within 0.01 %. On the virtual clock, with a
// rig whose clock is exact, and hosts that send even blocks or bursts.

namespace
{
struct Schedule
{
    const char* name;
    double firstBlockAt;                                    // virtual seconds before the host's first block
    double pauseAt;                                         // the host runs no block from here ...
    double pauseFor;                                        // ... for this long
    std::optional<vodedetest::HostTiming::Pattern> host {}; // even 512-frame blocks when not given
};

struct Played
{
    std::vector<float> left;
    size_t resumedAt = 0;      // sample of the first block after the late start or the pause
    uint64_t headAtResume = 0; // one past the last frame the rig had sent by then
    bool ok = false;
};

// The rig streams at exactly 48000 Hz, a sine or the counting pattern; the host's blocks follow
// the same clock, which is also the clock the processor tells pauses by, but for the schedule's
// gaps, during which the rig goes on sending.
Played play (const Schedule& s, double secondsAfter, bool counting = false)
{
    Played out;
    VodedePluginProcessor p;
    vodedetest::ScriptedNetRig rig;
    if (! vodedetest::connectTo (p, rig))
        return out;
    vodedetest::HostTiming timing (s.host.has_value() ? *s.host : vodedetest::HostTiming::even (kBlock), kRate);
    p.prepareToPlay (kRate, timing.maxBlock());
    juce::AudioBuffer<float> buffer (2, timing.maxBlock());
    double now = 0.0;
    vodedetest::Access::setHostClock (p, [&now] { return now; });

    const uint64_t firstFrame = 600 * 48000;
    uint64_t produced = 0, sent = 0;
    const double end = std::max (s.firstBlockAt, s.pauseAt + s.pauseFor) + secondsAfter;
    bool waiting = true;

    // Blocks that fall in the schedule's gaps are never asked for: the host's frames run on
    // from where they were, behind its clock by the gap.
    for (auto block = timing.next(); block.start <= end; block = timing.next())
    {
        now = block.start;
        for (; (double) (produced + kFramesPerPacket) / kRate <= now; produced += kFramesPerPacket, ++sent)
        {
            if (counting)
                rig.sendCount (firstFrame + produced, kFramesPerPacket);
            else
                rig.sendFrames (firstFrame + produced, kFramesPerPacket);
        }
        if (! vodedetest::waitFor ([&] { return p.netPacketsReceived() >= sent; }))
            return out;

        const bool idle = now < s.firstBlockAt || (now >= s.pauseAt && now < s.pauseAt + s.pauseFor);
        if (idle)
        {
            waiting = true;
            continue;
        }
        if (waiting && now >= s.pauseAt)
        {
            out.resumedAt = out.left.size();
            out.headAtResume = firstFrame + produced;
        }
        waiting = false;

        juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, block.frames);
        p.processBlock (view, noMidi);
        out.left.insert (out.left.end(), view.getReadPointer (0), view.getReadPointer (0) + block.frames);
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
        // The same before the host's rhythm is known: the target rises as the model learns it.
        { "8 x 256 first block 200 ms after connecting", 0.2, 0.0, 0.0, vodedetest::HostTiming::bursts (8, 256) },
        { "render-ahead 512 first block 200 ms after connecting", 0.2, 0.0, 0.0,
          vodedetest::HostTiming::renderAhead (512, 0.2) },
        { "host pauses 200 ms", 0.0, 2.0, 0.2 },
        { "host pauses three blocks", 0.0, 2.0, 3 * kBlockSeconds },
        { "8 x 256 host pauses 200 ms", 0.0, 2.0, 0.2, vodedetest::HostTiming::bursts (8, 256) },
        { "16 x 256 host pauses 200 ms", 0.0, 2.0, 0.2, vodedetest::HostTiming::bursts (16, 256) },
    };

    for (const auto& s : schedules)
    {
        const auto played = play (s, 6.1);
        ASSERT_TRUE (played.ok) << s.name;
        const double hz = frequencyOf (played.left, played.resumedAt + (size_t) (5.0 * kRate), (size_t) kRate);
        std::printf ("%s: %.4f Hz 5 s later\n", s.name, hz);
        // A host whose rhythm is still unknown at the start lifts the target within its first
        // seconds and starts afresh there: five seconds on, the control has not quite taken out
        // where that start fell between packets, and the pitch is held to the bound every
        // settled rhythm keeps.
        const bool rhythmLearntAfterStart = s.firstBlockAt > 0.0 && s.host.has_value();
        EXPECT_NEAR (hz, 440.0, 440.0 * (rhythmLearntAfterStart ? 5.0e-4 : 1.0e-4)) << s.name;
    }
}

// After a late start and after a long host pause the buffer's read position comes round to slots
// whose frames went by while no block ran. With the counting pattern each output sample names
// the source frame it was made from: once the stream resumes, it must jump forward once, to
// frames the rig sent just before (the target's worth), and run on from there without another
// jump, gap or frame from before.
TEST (LateStart, EveryFramePlayedAfterTheResyncIsCurrent)
{
    const Schedule schedules[] = {
        { "first block 3 s after connecting", 3.0, 0.0, 0.0 },
        { "host pauses 3 s", 0.0, 1.0, 3.0 },
    };

    for (const auto& s : schedules)
    {
        const auto played = play (s, 1.0, true);
        ASSERT_TRUE (played.ok) << s.name;
        const auto& x = played.left;

        // Where the frames do not run on by about one per sample: the control moves the ratio by
        // at most 0.4 %, and the interpolator's float arithmetic on values near 2^20 errs by a
        // few tenths. Its five-point window smears a jump over a few samples.
        std::vector<size_t> jumps;
        for (size_t i = played.resumedAt + 1; i < x.size(); ++i)
            if (std::abs ((double) x[i] - x[i - 1] - 1.0) > 4.0 && (jumps.empty() || i > jumps.back() + 6))
                jumps.push_back (i);

        const double before =
            played.resumedAt > 0 ? *std::max_element (x.begin(), x.begin() + (long) played.resumedAt) : 0.0;
        const double newest = (double) (played.headAtResume % (1u << 20));
        size_t runFrom = played.resumedAt;
        if (! jumps.empty() && jumps.front() < played.resumedAt + 16)
            runFrom = jumps.front() + 6; // the one jump, out of the frames the FIFO still held

        std::printf ("%s: %zu jumps, resumes at frame %.0f, %.0f behind the newest sent\n", s.name, jumps.size(),
                     (double) x[runFrom], newest - x[runFrom]);
        EXPECT_LE (jumps.size(), 1u) << s.name;
        if (! jumps.empty())
        {
            EXPECT_LT (jumps.front(), played.resumedAt + 16) << s.name;
        }
        // Current: within the target and a block of the newest frame, and later than all before.
        EXPECT_GT (x[runFrom], newest - 2400.0 - 2.0 * kBlock) << s.name;
        EXPECT_LT (x[runFrom], newest) << s.name;
        EXPECT_GT (*std::min_element (x.begin() + (long) runFrom, x.end()), before) << s.name;
    }
}

// The rules at their edges: the target depth follows the host's largest lead (in source frames)
// with the network's allowance, the resync bound follows the target within the ring, and the
// depth is judged with the host's lead added; a pause is the host clock model's verdict.
TEST (LateStart, RulesAtTheirEdges)
{
    using corvane::VodedeDriftControl;
    constexpr double ring = 32768.0;

    struct Target
    {
        double leadFrames, target, bound;
    };
    for (const auto& t : { Target { 512, 2400, 14400 }, Target { 513, 2401, 14406 }, Target { 2048, 3936, 23616 },
                           Target { 4096, 5984, 24576 }, Target { 8192, 10080, 24576 },
                           Target { 4096 * 1.088, 6345, 24576 }, Target { 30000, 16384, 24576 } })
    {
        const double target = VodedeDriftControl::targetDepth (2400, t.leadFrames, ring);
        EXPECT_EQ (target, t.target) << t.leadFrames;
        EXPECT_EQ (VodedeDriftControl::resyncBound (target, ring), t.bound) << t.leadFrames;
    }

    struct Case
    {
        const char* what;
        double depth;
        bool streamSeen, hostPaused;
        double target;
        double lead;
        bool late, resync;
        double resyncTo;
    };
    const Case cases[] = {
        { "nothing arrived yet", 0, false, false, 2400, 0, false, true, 2400 },
        { "first block to find the stream", 300, false, false, 2400, 0, true, true, 2400 },
        { "first block to find the stream, host 1000 ahead", 300, false, false, 3936, 1000, true, true, 2936 },
        { "a burst after a network delay", 2400 + 5000, true, false, 2400, 0, false, false, 0 },
        { "host paused, frames piled up", 2401, true, true, 2400, 0, true, true, 2400 },
        { "host paused, nothing piled up", 2400, true, true, 2400, 0, false, false, 0 },
        { "host paused, piled up only as seen behind its clock", 3400, true, true, 2400, -1000, false, false, 0 },
        { "host paused, ahead of its clock", 2000, true, true, 3936, 2000, true, true, 1936 },
        { "dry while playing", 0, true, false, 2400, 0, false, true, 2400 },
        { "deeper than six targets", 14401, true, false, 2400, 0, false, true, 2400 },
        { "six targets deep only while the host is behind", 15400, true, false, 2400, -1000, false, false, 0 },
        { "no target: left alone", 2400, false, false, 0, 0, true, false, 0 },
    };
    for (const auto& c : cases)
    {
        const bool late = VodedeDriftControl::lateStart (c.depth, c.target, c.streamSeen, c.hostPaused, c.lead);
        EXPECT_EQ (late, c.late) << c.what;
        const bool resync = VodedeDriftControl::needsResync (c.depth, c.target, late, ring, c.lead);
        EXPECT_EQ (resync, c.resync) << c.what;
        if (resync)
        {
            EXPECT_EQ (VodedeDriftControl::resyncDepth (c.target, ring, c.lead), c.resyncTo) << c.what;
        }
    }

    // A young stream short of a target that rose since its start starts afresh; jitter, a target
    // that stayed, an old stream or a host away from its clock leave it to the control.
    struct Short
    {
        const char* what;
        double depth, target, startTarget;
        bool young;
        double lead;
        bool starts;
    };
    const Short shorts[] = {
        { "target rose from 2400 to 3936, buffer at 2400", 2400, 3936, 2400, true, 0, true },
        { "the same once the stream is old", 2400, 3936, 2400, false, 0, false },
        { "target stayed, buffer low from jitter", 1500, 2400, 2400, true, 0, false },
        { "target rose by less than the margin", 2400, 2500, 2400, true, 0, false },
        { "short only within the margin", 3800, 3936, 2400, true, 0, false },
        { "host mid-burst, ahead of its clock", 2400, 3936, 2400, true, 1000, false },
    };
    for (const auto& c : shorts)
        EXPECT_EQ (VodedeDriftControl::startsShort (c.depth, c.target, c.startTarget, c.young, c.lead), c.starts)
            << c.what;
}
