// The built bundle under the timings real hosts use (blocks in bursts, render-ahead), driven from
// an audio thread on the wall clock while the message loop runs: the rig's stream, local or over
// the network, plays without a gap or a click once settled, at its pitch. Rig and host share the
// machine's clock.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "HostAudio.h"
#include "HostKit.h"
#include "HostPacing.h"
#include "support/RigProcess.h"
#include "support/Sanitizers.h"
#include "support/TempHome.h"

namespace
{
constexpr double rate = 48000.0;
constexpr double settleSeconds = 4.0;   // from the first sound: the plug-in learns the host's rhythm
constexpr double measureSeconds = 12.0; // then judged over this long
// Threads held up longer than these move what the plug-in plays, and the run is reported only:
// the host's audio thread or the local rig beyond the lag's margin (6 ms), an ordinary thread
// (the plug-in's network receive thread, the network rig) by a good part of the network's allowance.
constexpr double audioHeldUpMs = 10.0;
constexpr double machineHeldUpMs = 20.0;

struct TimingCase
{
    bool network;
    const char* timing;
};

void PrintTo (const TimingCase& c, std::ostream* os) { *os << (c.network ? "network, " : "local, ") << c.timing; }

// A loopback address of this process's own for the rig's socket, apart from the unit tests' ones.
std::string ownLoopbackAddress()
{
    static int used = 0;
    const auto key = (static_cast<unsigned> (::getpid()) + 4099u * static_cast<unsigned> (used++)) % (254u * 254u);
    return "127.201." + std::to_string (1 + key / 254) + "." + std::to_string (1 + key % 254);
}

class TimingInHost : public ::testing::TestWithParam<TimingCase>
{
};

TEST_P (TimingInHost, PlaysWithoutAGapOnceSettled)
{
    if (VODEDE_SANITIZED)
        GTEST_SKIP() << "wall-clock run: optimised build only";

    const auto& c = GetParam();
    const auto pattern = vodedehost::parseHostTiming (c.timing);
    ASSERT_TRUE (pattern.has_value()) << c.timing;
    vodedetest::HostTiming timing (*pattern, rate);

    vodedetest::TempHome home;
    static int runs = 0;
    const std::string shm = "/vodede-timing-" + std::to_string (::getpid()) + "-" + std::to_string (++runs);
    const auto address = ownLoopbackAddress();
    vodedetest::RigProcess rig (c.network ? "udp" : "local",
                                c.network
                                    ? std::vector<std::string> { "--address", address, "--sine", "440" }
                                    : std::vector<std::string> { "--freq", "440,660", "--level", "0.5", "--ring-frames",
                                                                 "65536", "--stream", "1:" + shm });
    ASSERT_TRUE (rig.started());

    // The local rig writes what is due by the wall clock every 2 ms or so: how far its position
    // strays from a steady pace tells how long it was held up.
    std::unique_ptr<vodedehost::RingWatch> ring;
    if (! c.network)
    {
        const auto giveUp = juce::Time::getMillisecondCounter() + 10000;
        while (vodedehost::advertisedRegionOfStreamOne() != juce::String (shm)
               && juce::Time::getMillisecondCounter() < giveUp)
            juce::Thread::sleep (5);
        ring = std::make_unique<vodedehost::RingWatch> (shm);
        ASSERT_TRUE (ring->isOpen());
    }
    const auto t0 = std::chrono::steady_clock::now();
    double rigLowest = 1.0e300, rigHighest = -1.0e300;
    const auto watchRig = [&]
    {
        const double due = std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count() * rate;
        const double behind = due - static_cast<double> (ring->writePosition());
        rigLowest = std::min (rigLowest, behind);
        rigHighest = std::max (rigHighest, behind);
    };

    juce::String error;
    auto plugin = vodedehost::loadPlugin (vodedehost::bundlePath(), rate, timing.maxBlock(), error);
    ASSERT_NE (plugin, nullptr) << error;
    if (c.network)
        vodedehost::engageNetworkRig (*plugin, address);

    const auto run = vodedehost::renderPaced (*plugin, timing, rate, 5.0 + settleSeconds + measureSeconds,
                                              c.network ? std::function<void()>() : std::function<void()> (watchRig));
    plugin->releaseResources();

    const auto* left = run.out.getReadPointer (0);
    const int first = vodedehost::firstSound (run.out);
    ASSERT_LT (first, (int) (5.0 * rate)) << "nothing played within 5 s";
    const int from = first + (int) (settleSeconds * rate);
    const auto f = vodedehost::measureTone (left + from, run.out.getNumSamples() - from, rate);
    const double rigLateMs = c.network ? 0.0 : (rigHighest - rigLowest) / rate * 1000.0;

    std::printf ("%s, %s: %.3f Hz, %d gaps (%d samples), %d clicks, level %.3f; first sound after %.2f s; "
                 "held up: host %.1f ms, machine %.1f ms, rig %.1f ms\n",
                 c.network ? "network" : "local", c.timing, f.frequencyHz, f.gaps, f.silentSamples, f.clicks,
                 f.amplitude, first / rate, run.hostLateMs, run.machineLateMs, rigLateMs);

    if (run.hostLateMs > audioHeldUpMs || rigLateMs > audioHeldUpMs || run.machineLateMs > machineHeldUpMs)
    {
        std::printf ("a thread was held up: figures reported only\n");
        return;
    }
    EXPECT_EQ (f.gaps, 0);
    EXPECT_EQ (f.clicks, 0);
    // Loose: the network's drift control moves the pitch by design while it settles.
    EXPECT_NEAR (f.frequencyHz, 440.0, 1.0);
}

INSTANTIATE_TEST_SUITE_P (
    Timings, TimingInHost,
    ::testing::Values (TimingCase { false, "burst:8x256/2048" }, TimingCase { false, "render-ahead:512/200" },
                       TimingCase { true, "burst:8x256/2048" }, TimingCase { true, "render-ahead:512/200" }),
    [] (const auto& info)
    {
        return std::string (info.param.network ? "Network" : "Local")
               + (juce::String (info.param.timing).startsWith ("burst") ? "Bursts" : "RenderAhead");
    });
} // namespace
