// NaN and infinity from a rig or a damaged ring never reach the host: such samples leave as
// silence, on the direct and the resampling local path and on the network path, while the rest
// of the stream plays on.
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "RigNonFinite.h"
#include "unit/audio/AudioTestSupport.h"

using corvane::vodede::VodedePluginProcessor;
using vodederig::countSample;
using vodederig::isNonFiniteFrame;

namespace
{
juce::MidiBuffer noMidi;
constexpr uint32_t kEvery = 97; // sparse enough that the interpolator's window mostly misses them
} // namespace

TEST (NonFiniteSamples, FromTheLocalRingLeaveAsSilence)
{
    struct Case
    {
        uint32_t ringRate;
        int channels;
    };
    for (const auto c : { Case { 48000, 2 }, Case { 48000, 1 }, Case { 44100, 2 }, Case { 44100, 1 } })
    {
        const auto what = ::testing::Message() << c.ringRate << " Hz, " << c.channels << " channel(s)";
        vodedetest::LocalSourceFixture f (c.ringRate, vodederig::LocalPattern::Count, 8192, kEvery);
        ASSERT_TRUE (f.open()) << what;
        f.p.prepareToPlay (48000.0, 512);
        const bool direct = c.ringRate == 48000;

        juce::AudioBuffer<float> b (c.channels, 512);
        int zeros = 0, audible = 0;
        uint64_t written = 0;
        for (int block = 0; block < 20; ++block)
        {
            f.write (direct ? 512 : 480);
            written += direct ? 512 : 480;
            f.p.processBlock (b, noMidi);

            for (int ch = 0; ch < c.channels; ++ch)
                for (int i = 0; i < 512; ++i)
                {
                    const float v = b.getSample (ch, i);
                    ASSERT_TRUE (std::isfinite (v)) << what << ", block " << block << ", sample " << i;
                    if (direct)
                    {
                        // Read straight from the ring: exactly the bad samples are silenced.
                        const auto frame = (uint64_t) (block * 512 + i);
                        ASSERT_EQ (v, isNonFiniteFrame (frame, kEvery) ? 0.0f : countSample (frame, (uint32_t) ch))
                            << what;
                    }
                    zeros += v == 0.0f ? 1 : 0;
                    audible += v != 0.0f ? 1 : 0;
                }
        }

        // Through the interpolator one bad frame silences the few outputs whose window holds it.
        const int badFrames = (int) (written / kEvery) + 1;
        EXPECT_LE (zeros, c.channels * (7 * badFrames + 8)) << what;
        EXPECT_GT (audible, c.channels * 20 * 512 * 9 / 10) << what;
    }
}

// The test rig's own UDP end, every 50th frame non-finite; the host's blocks at its pace.
TEST (NonFiniteSamples, FromTheNetworkLeaveAsSilence)
{
    vodederig::UdpRigOptions o;
    o.nonFiniteEvery = 50;
    o.sineHz = 440.0;
    o.amplitude = 0.5f;
    vodederig::RigUdpServer rig (o);
    ASSERT_TRUE (rig.startOnOwnLoopback());

    VodedePluginProcessor p;
    p.setSourceMode (VodedePluginProcessor::SourceMode::Network);
    p.setNetworkTarget (rig.address(), {});
    p.connectNetwork();
    ASSERT_TRUE (vodedetest::packetsArrived (p, 1));
    p.prepareToPlay (48000.0, 512);

    juce::AudioBuffer<float> b (2, 512);
    float loudest = 0.0f;
    const auto start = std::chrono::steady_clock::now();
    for (int block = 0; block < 150; ++block)
    {
        std::this_thread::sleep_until (start + std::chrono::microseconds ((int64_t) block * 512 * 1000000 / 48000));
        p.processBlock (b, noMidi);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 512; ++i)
                ASSERT_TRUE (std::isfinite (b.getSample (ch, i)))
                    << "block " << block << ", channel " << ch << ", sample " << i;
        loudest = std::max (loudest, b.getMagnitude (0, 512));
    }
    // The stream itself plays on.
    EXPECT_GT (loudest, 0.4f);
}
