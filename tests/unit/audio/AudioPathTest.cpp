// The processor's audio callback: what reaches the output from the local ring and from the
// network client, and when it stays silent.
#include <cmath>

#include <gtest/gtest.h>

#include "unit/audio/AudioTestSupport.h"

using corvane::vodede::VodedePluginProcessor;
using vodederig::countSample;
using vodedetest::Access;
using vodedetest::LocalSourceFixture;

namespace
{
juce::MidiBuffer noMidi;

// A buffer full of garbage, as a host's input may be.
juce::AudioBuffer<float> garbage (int channels, int frames)
{
    juce::AudioBuffer<float> b (channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            b.setSample (c, i, 123.0f);
    return b;
}

bool silent (const juce::AudioBuffer<float>& b, int from = 0)
{
    for (int c = 0; c < b.getNumChannels(); ++c)
        for (int i = from; i < b.getNumSamples(); ++i)
            if (b.getSample (c, i) != 0.0f)
                return false;
    return true;
}
} // namespace

TEST (AudioPath, SilentBeforePrepareToPlayAndReadsNothing)
{
    LocalSourceFixture f (48000);
    ASSERT_TRUE (f.open (2000));
    const auto before = f.waiting();
    auto b = garbage (2, 256);
    f.p.processBlock (b, noMidi);
    EXPECT_TRUE (silent (b));
    EXPECT_EQ (f.waiting(), before);
}

// Equal rates, and rates within the tolerance, are read straight from the ring: the count
// pattern arrives unchanged, left in channel 0 and right in every other channel.
TEST (AudioPath, DirectReadCopiesWhatTheRingHoldsAndSilencesTheRest)
{
    for (const uint32_t rate : { 48000u, 48004u })
    {
        LocalSourceFixture f (rate);
        ASSERT_TRUE (f.open());
        f.p.prepareToPlay (48000.0, 512);
        Access::stepHostClock (f.p, 512 / 48000.0);

        f.write (100);
        auto b = garbage (3, 512);
        f.p.processBlock (b, noMidi);
        for (int i = 0; i < 100; ++i)
        {
            ASSERT_EQ (b.getSample (0, i), countSample ((uint64_t) i, 0)) << rate << " frame " << i;
            ASSERT_EQ (b.getSample (1, i), countSample ((uint64_t) i, 1)) << rate;
            ASSERT_EQ (b.getSample (2, i), countSample ((uint64_t) i, 1)) << rate;
        }
        EXPECT_TRUE (silent (b, 100)) << rate;

        // That block reached the writer: reading resumes once the lag (one block, 2 frames and
        // 6 ms: 802 or 804 frames) has built up again, at the frame after the last one played.
        f.write (50);
        auto mono = garbage (1, 512);
        f.p.processBlock (mono, noMidi);
        EXPECT_TRUE (silent (mono)) << rate;

        // A mono output carries the left channel.
        f.write (800);
        f.p.processBlock (mono, noMidi);
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ (mono.getSample (0, i), countSample ((uint64_t) (100 + i), 0)) << rate;
    }
}

TEST (AudioPath, ResamplingFillsTheFifoToWhatTheBlockNeedsAndAHostRateChangeResets)
{
    LocalSourceFixture f (44100);
    ASSERT_TRUE (f.open (5000)); // reader 15 ms of ring frames (661) behind the writer
    f.p.prepareToPlay (48000.0, 512);
    Access::stepHostClock (f.p, 512 / 48000.0);
    ASSERT_EQ (f.waiting(), 661u);

    // The first block places the reader one block of ring frames and 6 ms (265) behind the writer.
    auto b = garbage (2, 512);
    f.p.processBlock (b, noMidi);
    EXPECT_EQ (738u - f.waiting(), 473u); // ceil(512 × 0.91875) + 2
    EXPECT_FALSE (silent (b));

    // A new host rate: the next block starts afresh from an empty FIFO at the new ratio.
    f.p.prepareToPlay (96000.0, 512);
    const auto waitingBefore = f.waiting();
    f.p.processBlock (b, noMidi);
    EXPECT_EQ (waitingBefore - f.waiting(), 238u); // ceil(512 × 0.459375) + 2
    EXPECT_DOUBLE_EQ (Access::lastRatio (f.p), 44100.0 / 96000.0);
}

// Blocks longer than the prepared size (up to four times) and sources more than four times
// faster than the host are rendered in pieces; a linear ramp must come out as one ramp, with the
// ratio as its step, across every piece and block border.
TEST (AudioPath, LongBlocksAndFastSourcesPlayWithoutASeam)
{
    struct Case
    {
        uint32_t ringRate;
        double hostRate;
        int prepared, block;
    };
    const Case cases[] = {
        { 44100, 48000.0, 128, 512 },
        { 96000, 48000.0, 256, 1024 },
        { 192000, 44100.0, 512, 512 },
        { 192000, 44100.0, 64, 256 },
    };

    for (const auto& c : cases)
    {
        LocalSourceFixture f (c.ringRate, vodederig::LocalPattern::Count, 32768);
        ASSERT_TRUE (f.open());
        f.p.prepareToPlay (c.hostRate, c.prepared);
        const double ratio = c.ringRate / c.hostRate;

        std::vector<float> left, right;
        for (int block = 0; block < 6; ++block)
        {
            f.write ((uint32_t) std::ceil (c.block * ratio) + 8);
            auto b = garbage (2, c.block);
            f.p.processBlock (b, noMidi);
            for (int i = 0; i < c.block; ++i)
            {
                left.push_back (b.getSample (0, i));
                right.push_back (b.getSample (1, i));
            }
        }

        for (size_t i = 8; i < left.size(); ++i)
        {
            ASSERT_NEAR (left[i] - left[i - 1], ratio, 0.01) << c.ringRate << " into " << c.hostRate << ", frame " << i;
            ASSERT_NEAR (right[i] - left[i], 0.125, 0.01);
        }

        // More than four prepared blocks at once: silence, nothing read.
        const auto before = f.waiting();
        auto tooLong = garbage (2, 4 * c.prepared + 1);
        f.p.processBlock (tooLong, noMidi);
        EXPECT_TRUE (silent (tooLong));
        EXPECT_EQ (f.waiting(), before);
    }
}

TEST (AudioPath, LocalSourceNotReadyIsSilent)
{
    VodedePluginProcessor p;
    p.prepareToPlay (48000.0, 512);
    auto b = garbage (2, 512);
    p.processBlock (b, noMidi);
    EXPECT_TRUE (silent (b));
}

//==============================================================================
// The drift control, one block at a time, against a rig the test scripts packet by packet.

namespace
{
// Jitter-buffer read position and head right after the first packet: the buffer primes itself
// 2400 frames behind that packet's first frame.
constexpr uint64_t kFirstFrame = 100000;
constexpr uint64_t kPrimedReadPos = kFirstFrame - 2400;

struct NetFixture
{
    NetFixture()
    {
        connected = vodedetest::connectTo (p, rig);
        p.prepareToPlay (48000.0, 2048);
    }

    // Brings the jitter buffer to exactly `depth` frames, then prepares afresh so that the next
    // block starts with the nominal ratio, as one more block of a stream already playing.
    bool bringDepthTo (uint64_t depth)
    {
        rig.sendFrames (kFirstFrame, 1); // depth 2401
        if (! vodedetest::packetsArrived (p, 1))
            return false;

        // The first block after a reset, at depth 2401, steers the ratio up by a hair, so it
        // asks for ceil(m × ratio) + 2 = m + 3 frames.
        // Read straight from the client: a block that long would raise the target the host's
        // lead sets.
        const int m = depth < 2397 ? (int) (2398 - depth) : 1;
        std::vector<float> frames ((size_t) (2 * (m + 3)));
        Access::net (p).pull (frames.data(), m + 3);
        const uint64_t readPos = kPrimedReadPos + (uint64_t) m + 3;

        if (depth >= 2398)
        {
            rig.sendFrames (readPos + depth - 1, 1);
            if (! vodedetest::packetsArrived (p, 2))
                return false;
        }
        p.prepareToPlay (48000.0, 512);
        Access::continueNetStream (p);
        return Access::net (p).bufferDepthFrames() == depth;
    }

    VodedePluginProcessor p;
    vodedetest::ScriptedNetRig rig;
    bool connected = false;
};
} // namespace

TEST (AudioPathNetwork, DriftControlSteersByTheDepthAndResyncsAboveSixTargets)
{
    struct Case
    {
        uint64_t depth;
        uint32_t reported; // netDepth after the block
        double adjust;
    };
    const Case cases[] = {
        { 2400, 2400, 0.0 },    { 2520, 2520, 0.0025 }, { 2592, 2592, 0.004 },   { 5000, 5000, 0.004 },
        { 2208, 2208, -0.004 }, { 1000, 1000, -0.004 }, { 14400, 14400, 0.004 }, { 14401, 2400, 0.0 },
    };

    for (const auto& c : cases)
    {
        NetFixture f;
        ASSERT_TRUE (f.connected);
        ASSERT_TRUE (f.bringDepthTo (c.depth)) << c.depth;

        juce::AudioBuffer<float> b (2, 512);
        f.p.processBlock (b, noMidi);
        EXPECT_EQ (f.p.netBufferDepthFrames(), c.reported) << c.depth;
        // The first block after a reset moves 6 % of the way from the nominal ratio to its aim.
        EXPECT_NEAR (Access::smoothedRatio (f.p), 1.0 + 0.06 * c.adjust, 1e-12) << c.depth;
    }
}

TEST (AudioPathNetwork, SilentWithoutPacketsAndDriftsDownOnceTheClientIsGone)
{
    NetFixture f;
    ASSERT_TRUE (f.connected);
    Access::stepHostClock (f.p, 512 / 48000.0);

    // No packet yet: silence, and neither the depth nor the resampler moves.
    auto b = garbage (2, 512);
    f.p.processBlock (b, noMidi);
    EXPECT_TRUE (silent (b));
    EXPECT_EQ (f.p.netBufferDepthFrames(), 0u);
    EXPECT_EQ (Access::lastRatio (f.p), 0.0);

    ASSERT_TRUE (f.bringDepthTo (2400));
    f.p.processBlock (b, noMidi);
    EXPECT_EQ (f.p.netBufferDepthFrames(), 2400u);

    // The rate stays known after the client stops: what the FIFO held, then silence, a depth of
    // 0, and the ratio settling at 0.4 % below the nominal one.
    f.p.disconnectNetwork();
    for (int block = 0; block < 200; ++block)
    {
        b = garbage (2, 512);
        f.p.processBlock (b, noMidi);
    }
    EXPECT_TRUE (silent (b));
    EXPECT_EQ (f.p.netBufferDepthFrames(), 0u);
    EXPECT_NEAR (Access::smoothedRatio (f.p), 0.996, 1e-6);
}
