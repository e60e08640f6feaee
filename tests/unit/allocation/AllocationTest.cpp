// The audio callback allocates nothing, on any of its paths. This file is an executable of its
// own, since it replaces the allocator for the whole program (support/AllocationCounter.cpp):
// only the allocations made on the test's own thread while a block is being processed are counted.
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/AllocationCounter.h"
#include "unit/audio/AudioTestSupport.h"

using corvane::vodede::VodedePluginProcessor;
using vodedetest::Access;
using vodedetest::startCounting;
using vodedetest::stopCounting;

namespace
{
juce::MidiBuffer noMidi;
void* volatile escape = nullptr;

// Processes one block with the counters on; the allocations it made.
long allocationsIn (VodedePluginProcessor& p, juce::AudioBuffer<float>& b)
{
    startCounting();
    p.processBlock (b, noMidi);
    return stopCounting();
}

// Runs `blocks` blocks of `frames` frames; the most any one of them allocated.
long worstOf (VodedePluginProcessor& p, int blocks, int frames, int channels = 2)
{
    juce::AudioBuffer<float> b (channels, frames);
    long worst = 0;
    for (int i = 0; i < blocks; ++i)
        worst = std::max (worst, allocationsIn (p, b));
    return worst;
}
} // namespace

TEST (AudioAllocation, TheCountersSeeAllocations)
{
    startCounting();
    escape = new int (1);
    EXPECT_GE (stopCounting(), 1);
    delete static_cast<int*> (escape);

    startCounting();
    escape = std::malloc (8);
    EXPECT_EQ (stopCounting(), 1);
    std::free (escape);
}

TEST (AudioAllocation, NoneOnAnyLocalOrSilentPath)
{
    {
        VodedePluginProcessor p; // never prepared; local source absent
        EXPECT_EQ (worstOf (p, 3, 512), 0) << "before prepareToPlay";
        p.prepareToPlay (48000.0, 512);
        EXPECT_EQ (worstOf (p, 3, 512), 0) << "local source not ready";
        EXPECT_EQ (worstOf (p, 1, 0), 0) << "empty block";
        EXPECT_EQ (worstOf (p, 1, 2049), 0) << "block beyond four prepared blocks";
    }

    struct Case
    {
        const char* what;
        uint32_t ringRate;
        double hostRate;
        int prepared, frames, channels;
    };
    const Case cases[] = {
        { "local direct", 48000, 48000.0, 512, 512, 2 },
        { "local direct, mono, long block", 48000, 48000.0, 256, 1024, 1 },
        { "local resampling", 44100, 48000.0, 512, 512, 2 },
        { "local resampling, long block in pieces", 44100, 48000.0, 128, 512, 2 },
        { "local, source over four times faster", 192000, 44100.0, 512, 512, 2 },
    };
    for (const auto& c : cases)
    {
        vodedetest::LocalSourceFixture f (c.ringRate, vodederig::LocalPattern::Count, 65536);
        ASSERT_TRUE (f.open (20000));
        f.p.prepareToPlay (c.hostRate, c.prepared);
        EXPECT_EQ (worstOf (f.p, 20, c.frames, c.channels), 0) << c.what;
        // The ring runs dry: the rest of each block or the FIFO is silence.
        EXPECT_EQ (worstOf (f.p, 40, c.frames, c.channels), 0) << c.what << ", ring dry";
        // A host rate change resets the resampler on the next block.
        f.p.prepareToPlay (c.hostRate * 2.0, c.prepared);
        f.write (8000);
        EXPECT_EQ (worstOf (f.p, 3, c.frames, c.channels), 0) << c.what << ", after a rate change";
    }
}

TEST (AudioAllocation, NoneOnTheNetworkPath)
{
    VodedePluginProcessor p;
    vodedetest::ScriptedNetRig rig;
    ASSERT_TRUE (vodedetest::connectTo (p, rig));
    p.prepareToPlay (48000.0, 512);
    EXPECT_EQ (worstOf (p, 3, 512), 0) << "before any packet";

    uint64_t sent = 0, next = 0;
    const auto sendPackets = [&] (int count)
    {
        for (int i = 0; i < count; ++i, next += 252)
            rig.sendFrames (next, 252);
        sent += (uint64_t) count;
        return vodedetest::packetsArrived (p, sent);
    };

    ASSERT_TRUE (sendPackets (40));
    EXPECT_EQ (worstOf (p, 10, 512), 0) << "receiving, drift control";

    next += 20000; // far ahead: resync from above
    ASSERT_TRUE (sendPackets (1));
    EXPECT_EQ (worstOf (p, 1, 512), 0) << "resync, too deep";
    EXPECT_EQ (worstOf (p, 20, 512), 0) << "running dry, resync at depth 0";
    EXPECT_EQ (worstOf (p, 2, 2048), 0) << "long block in pieces";

    p.disconnectNetwork();
    EXPECT_EQ (worstOf (p, 5, 512), 0) << "client gone, rate still known";
}
