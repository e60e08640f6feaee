// The built bundle plays the local rig's stream, the rig running as a process of its own: read
// directly at equal rates, resampled otherwise; left in channel 0, right in the other; at the
// right frequency and level and without a click over several seconds.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "HostAudio.h"
#include "HostKit.h"
#include "support/RigProcess.h"
#include "support/Sanitizers.h"
#include "support/TempHome.h"

namespace
{
struct Heard
{
    vodedehost::ToneFigures left, right;
    int nonFinite = 0;        // NaN or infinite samples anywhere in the output
    double playedShare = 0.0; // of the frames after the start, those not silent in every channel
    bool ok = false;
};

// The rig plays 440 Hz on the left and 1000 Hz on the right at level 0.5, with `rigFaults` as
// further options; the plug-in, loaded from the bundle at `hostRate` with a stereo or mono
// output, plays it for 3.5 s in blocks of `block` frames.
Heard listen (uint32_t rigRate, double hostRate, bool mono, const std::vector<std::string>& rigFaults = {},
              int block = 512)
{
    Heard heard;
    vodedetest::TempHome home;
    static int runs = 0;
    const std::string shm = "/vodede-host-" + std::to_string (::getpid()) + "-" + std::to_string (++runs);
    std::vector<std::string> rigArgs { "--rate", std::to_string (rigRate), "--freq", "440,1000", "--level",
                                       "0.5",    "--ring-frames",          "65536" };
    rigArgs.insert (rigArgs.end(), rigFaults.begin(), rigFaults.end());
    rigArgs.insert (rigArgs.end(), { "--stream", "1:" + shm });
    vodedetest::RigProcess rig ("local", rigArgs);
    EXPECT_TRUE (rig.started());

    const auto giveUp = juce::Time::getMillisecondCounter() + 10000;
    while (vodedehost::advertisedRegionOfStreamOne() != juce::String (shm)
           && juce::Time::getMillisecondCounter() < giveUp)
        juce::Thread::sleep (5);

    juce::String error;
    auto plugin = vodedehost::loadPlugin (vodedehost::bundlePath(), hostRate, block, error);
    EXPECT_NE (plugin, nullptr) << error;
    if (plugin == nullptr)
        return heard;

    if (mono)
    {
        plugin->releaseResources();
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (juce::AudioChannelSet::mono());
        layout.outputBuses.add (juce::AudioChannelSet::mono());
        EXPECT_TRUE (plugin->setBusesLayout (layout));
        plugin->prepareToPlay (hostRate, block);
    }

    juce::AudioBuffer<float> out;
    heard.ok = vodedehost::renderLocalStream (*plugin, hostRate, block, shm, 3.5, out, error);
    EXPECT_TRUE (heard.ok) << error;
    plugin->releaseResources();
    if (! heard.ok)
        return heard;

    for (int c = 0; c < out.getNumChannels(); ++c)
        for (int i = 0; i < out.getNumSamples(); ++i)
            heard.nonFinite += std::isfinite (out.getSample (c, i)) ? 0 : 1;

    // The first quarter second holds the start: the reader's first block and the interpolator
    // filling up from silence.
    const int skip = (int) (0.25 * hostRate);
    const int count = out.getNumSamples() - skip;
    int played = 0;
    for (int i = skip; i < out.getNumSamples(); ++i)
        for (int c = 0; c < out.getNumChannels(); ++c)
            if (out.getSample (c, i) != 0.0f)
            {
                ++played;
                break;
            }
    heard.playedShare = (double) played / count;
    heard.left = vodedehost::measureTone (out.getReadPointer (0, skip), count, hostRate);
    if (out.getNumChannels() > 1)
        heard.right = vodedehost::measureTone (out.getReadPointer (1, skip), count, hostRate);
    return heard;
}

void expectTone (const vodedehost::ToneFigures& f, double hz, const char* side)
{
    EXPECT_NEAR (f.frequencyHz, hz, 0.5) << side;
    EXPECT_NEAR (f.amplitude, 0.5, 0.01) << side;
    EXPECT_EQ (f.clicks, 0) << side;
}
} // namespace

struct Rates
{
    uint32_t rig;
    double host;
};

void PrintTo (const Rates& r, std::ostream* os) { *os << r.rig << " Hz into " << r.host << " Hz"; }

class AudioPathInHostStereo : public ::testing::TestWithParam<Rates>
{
};

// 48000 into 48000 is read directly; the others go through the resampler.
TEST_P (AudioPathInHostStereo, LeftAndRightArriveAtTheirFrequencyAndLevelWithoutAClick)
{
    const auto h = listen (GetParam().rig, GetParam().host, false);
    ASSERT_TRUE (h.ok);
    expectTone (h.left, 440.0, "left");
    expectTone (h.right, 1000.0, "right");
}

INSTANTIATE_TEST_SUITE_P (Rates, AudioPathInHostStereo,
                          ::testing::Values (Rates { 48000, 48000.0 }, Rates { 44100, 48000.0 },
                                             Rates { 96000, 44100.0 }),
                          [] (const auto& info) {
                              return std::to_string (info.param.rig) + "Into" + std::to_string ((int) info.param.host);
                          });

TEST (AudioPathInHost, MonoOutputCarriesLeft)
{
    const auto h = listen (44100, 48000.0, true);
    ASSERT_TRUE (h.ok);
    expectTone (h.left, 440.0, "mono");
}

// A rig (or a damaged ring) whose every 97th frame holds NaN, +inf or -inf: none of them reaches
// the host, read directly or through the resampler, and the tone around them plays on.
TEST (AudioPathInHost, NonFiniteSamplesFromTheRigLeaveAsSilence)
{
    for (const uint32_t rigRate : { 48000u, 44100u })
    {
        const auto h = listen (rigRate, 48000.0, false, { "--non-finite-every", "97" });
        ASSERT_TRUE (h.ok);
        EXPECT_EQ (h.nonFinite, 0) << rigRate;
        // The silenced samples cross zero on their own, so only the level tells the tone.
        EXPECT_NEAR (h.left.amplitude, 0.5, 0.05) << rigRate;
        EXPECT_NEAR (h.right.amplitude, 0.5, 0.05) << rigRate;
    }
}

// Blocks as long as the rig's default ring (8192 frames, 171 ms): each block plays what the ring
// can give, the ring less 6 ms on either side of the reader (7616 frames of 8192), rather than
// nothing at all.
TEST (AudioPathInHost, BlocksAsLongAsTheRingPlayWhatTheRingGives)
{
    const auto h = listen (48000, 48000.0, false, { "--ring-frames", "8192" }, 8192);
    ASSERT_TRUE (h.ok);
    // Each block waits for the rig's frames, so a host thread held up on a loaded or instrumented
    // machine finds the reader lapped and resyncs it: it still plays 7616 frames of the block. A
    // few frames more or less where a rig's chunk was being written as the block began.
    const double ringGives = 7616.0 / 8192.0;
    std::printf ("played %.4f of the frames (the ring gives %.4f)\n", h.playedShare, ringGives);
    // An instrumented build's host thread can be held up for longer than the ring lasts: there
    // the share shows only that most of each block plays, not how close it comes.
    EXPECT_GT (h.playedShare, ringGives - (VODEDE_SANITIZED ? 0.15 : 0.02));
    EXPECT_LT (h.playedShare, ringGives + 0.005);
    for (const auto* channel : { &h.left, &h.right })
        EXPECT_NEAR (channel->amplitude, 0.5 * std::sqrt (h.playedShare), 0.01);
}
