// The processor with discovery against a real avahi-daemon: a rig picked from the list connects
// by the host name it was listed with, and no control operation waits on the daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <netdb.h>

#include "DiscoverySupport.h"
#include "RigHostAddress.h"
#include "RigRegistrar.h"
#include "RigUdpServer.h"
#include "plugin/VodedeBackgroundJobs.h"
#include "plugin/VodedePluginProcessor.h"
#include "support/TempHome.h"

using corvane::vodede::VodedePluginProcessor;
using Mode = VodedePluginProcessor::SourceMode;
using vodedetest::uniqueName;

namespace
{
using PickedRig = vodedetest::DiscoveryFixture;

bool resolves (const juce::String& host)
{
    addrinfo hints {};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo (host.toRawUTF8(), "8713", &hints, &result) != 0)
        return false;
    freeaddrinfo (result);
    return true;
}

// Largest sample of the output over a second of blocks at the host's pace.
float loudestOutput (VodedePluginProcessor& p)
{
    juce::AudioBuffer<float> block (2, 480);
    juce::MidiBuffer noMidi;
    float peak = 0.0f;
    for (int i = 0; i < 100; ++i)
    {
        block.clear();
        p.processBlock (block, noMidi);
        peak = std::max (peak, block.getMagnitude (0, 0, block.getNumSamples()));
        vodedetest::pumpFor (10);
    }
    return peak;
}
// A processor on the network source once it lists the rig of that name; null when it does not.
std::unique_ptr<VodedePluginProcessor> listingProcessor (const std::string& name)
{
    auto p = std::make_unique<VodedePluginProcessor>();
    p->setSourceMode (Mode::Network);
    if (! vodedetest::waitForRig ([&] { return p->discoveredRigs(); }, name))
        return nullptr;
    return p;
}
} // namespace

TEST_F (PickedRig, ConnectsByTheHostNameItWasListedWith)
{
    vodedetest::TempHome home;
    vodederig::RigUdpServer udp;
    ASSERT_TRUE (udp.startOnOwnLoopback());

    // The rig's DNS-SD instance resolves to a name of its own, and that name to the loopback
    // address its UDP end listens on, as a rig on another machine would.
    const std::string host = "vodede-picked-" + std::to_string (getpid()) + ".local";
    vodederig::RigHostAddress address;
    ASSERT_TRUE (address.publish (host, udp.address()));
    const auto name = uniqueName ("Picked");
    vodederig::RigRegistrar registrar;
    ASSERT_EQ (registrar.registerRig (name, 8713, corvane::buildVodedeMdnsTxt (2, 48000, false, { { 1, "Main" } }),
                                      15000, host),
               kDNSServiceErr_NoError);

    VodedePluginProcessor p;
    p.prepareToPlay (48000.0, 480);
    p.setSourceMode (Mode::Network);
    const auto listed = vodedetest::waitForRig ([&] { return p.discoveredRigs(); }, name);
    ASSERT_TRUE (listed.has_value());
    EXPECT_EQ (listed->host, juce::String (host + "."));
    EXPECT_TRUE (resolves (listed->host))
        << listed->host << " does not resolve: .local names need the mDNS name-service module "
        << "(libnss-mdns, from scripts/install-deps.sh) in the hosts line of /etc/nsswitch.conf";

    p.setNetworkTarget (listed->host, {});
    p.connectNetwork();
    vodedetest::pumpUntil ([&] { return p.isConnected() || p.statusText().startsWith ("No response"); }, 15000);
    ASSERT_EQ (p.statusText(), "Receiving over network");
    EXPECT_GT (p.netPacketsReceived(), 0u);
    EXPECT_GT (loudestOutput (p), 0.25f); // the rig's sine, at half scale
}

TEST_F (PickedRig, NoControlOperationRestoreOrDestructionWaitsOnAFrozenDaemon)
{
    vodedetest::TempHome home;
    const auto name = uniqueName ("Held");
    vodedetest::RigProcess rig ("dnssd", { "--name", name });

    auto p = listingProcessor (name);
    ASSERT_NE (p, nullptr);
    juce::MemoryBlock networkState;
    p->getStateInformation (networkState);

    // The daemon's calls wait out their D-Bus timeout, 25 s; the bound only has to tell that apart
    // from not waiting at all.
    constexpr double boundMs = 2000.0;
    vodedetest::FrozenDaemon frozen (services);
    ASSERT_TRUE (frozen.isFrozen());
    struct Step
    {
        const char* what;
        std::function<void()> run;
    };
    const Step steps[] = {
        { "setSourceMode (Local)", [&] { p->setSourceMode (Mode::Local); } },
        { "setSourceMode (Network)", [&] { p->setSourceMode (Mode::Network); } },
        { "connectNetwork", [&] { p->connectNetwork(); } },
        { "setStateInformation",
          [&] { p->setStateInformation (networkState.getData(), (int) networkState.getSize()); } },
        { "destruction", [&] { p.reset(); } },
    };
    for (const auto& step : steps)
    {
        const double ms = vodedetest::millisecondsOf (step.run);
        std::printf ("daemon frozen: %s %.2f ms\n", step.what, ms);
        EXPECT_LT (ms, boundMs) << step.what;
    }
}

TEST_F (PickedRig, FrozenDaemonHoldsOneDiscoveryRunAndOneLookupPerName)
{
    vodedetest::TempHome home;
    const auto name = uniqueName ("Piled");
    vodedetest::RigProcess rig ("dnssd", { "--name", name });

    auto p = listingProcessor (name);
    ASSERT_NE (p, nullptr);

    // The DNS-SD library runs a thread per request in flight: the fewest seen over a while is
    // the lasting count.
    const auto settled = [&]
    {
        std::pair<int, int> c { vodedetest::countThreads(), vodedetest::countDescriptors() };
        for (int i = 0; i < 20; ++i)
        {
            vodedetest::pumpFor (50);
            c.first = std::min (c.first, vodedetest::countThreads());
            c.second = std::min (c.second, vodedetest::countDescriptors());
        }
        return c;
    };
    const auto before = settled();

    vodedetest::FrozenDaemon frozen (services);
    ASSERT_TRUE (frozen.isFrozen());
    // Every call on the daemon now waits out its D-Bus timeout, and a ".local" name waits on it too.
    for (int i = 0; i < 5; ++i)
    {
        p->setSourceMode (Mode::Local);
        p->setSourceMode (Mode::Network);
    }
    p->setNetworkTarget ("vodede-piled-" + juce::String (getpid()) + ".local", {});
    for (int i = 0; i < 10; ++i)
        p->connectNetwork();
    const auto during = settled();
    std::printf ("daemon frozen, 5 choices of Network and 10 connects to one name: threads %d -> %d, "
                 "descriptors %d -> %d, jobs %d\n",
                 before.first, during.first, before.second, during.second, corvane::VodedeBackgroundJobs::pending());
    // One discovery run ending and one waiting, one lookup, the receive thread, and what the
    // library holds for the one stuck request; before, every choice and connect added its own.
    EXPECT_LE (corvane::VodedeBackgroundJobs::pending(), 2);
    EXPECT_LE (during.first, before.first + 4);
    EXPECT_LE (during.second, before.second + 8);

    p.reset();
    EXPECT_LE (vodedetest::countThreads(), during.first);
}
