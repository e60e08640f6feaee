// Discovery against a real avahi-daemon on the loopback interface. Every test brings up its own
// private system bus and daemon through the project's scripts and takes them down again; CTest runs
// these tests one at a time (one avahi-daemon per machine).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <unistd.h>

#include "DiscoverySupport.h"
#include "RigRegistrar.h"
#include "support/TestSupport.h"
#include "net/VodedeMdnsBrowser.h"

using corvane::VodedeMdnsStream;
using corvane::vodede::DiscoveredRig;
using corvane::vodede::VodedeMdnsBrowser;

using vodedetest::discoveryTimeoutMs;
using vodedetest::uniqueName;

namespace
{
juce::String fromUtf8 (const std::string& s) { return juce::String (juce::CharPointer_UTF8 (s.c_str())); }

std::optional<DiscoveredRig> entryOf (const VodedeMdnsBrowser& browser, const std::string& name)
{
    return vodedetest::findRig (browser.snapshot(), name);
}

bool isListed (const VodedeMdnsBrowser& browser, const std::string& name)
{
    return entryOf (browser, name).has_value();
}

std::optional<DiscoveredRig> waitForRig (const VodedeMdnsBrowser& browser, const std::string& name)
{
    return vodedetest::waitForRig ([&] { return browser.snapshot(); }, name);
}

std::string streamsOf (const DiscoveredRig& rig)
{
    std::string out;
    for (const auto& s : rig.streams)
        out += std::to_string (s.id) + ":" + s.name.toStdString() + " ";
    return out;
}

using Discovery = vodedetest::DiscoveryFixture;
} // namespace

TEST_F (Discovery, RigThatAppearsIsListedAndDisappearsWhenWithdrawn)
{
    const auto name = uniqueName ("Appears");
    vodedetest::RigProcess rig ("dnssd",
                                { "--name", name, "--port", "8713", "--stream", "3:Aux", "--stream", "1:Main" });
    ASSERT_TRUE (rig.started());

    VodedeMdnsBrowser browser;
    browser.start();
    const auto found = waitForRig (browser, name);
    ASSERT_TRUE (found.has_value());
    // The machine's own name in the local domain, as DNS-SD gives it: with the final dot.
    EXPECT_TRUE (found->host.endsWith (".local.")) << found->host;
    EXPECT_GT (found->host.length(), 7);
    EXPECT_EQ (found->port, 8713);
    EXPECT_EQ (streamsOf (*found), "1:Main 3:Aux ");
    EXPECT_EQ (found->pluginVersion, 65792u);

    EXPECT_EQ (rig.stop(), 0);
    EXPECT_TRUE (vodedetest::pumpUntil ([&] { return ! isListed (browser, name); }, discoveryTimeoutMs));
}

TEST_F (Discovery, TxtUpdateReplacesTheEntryInPlace)
{
    const auto first = uniqueName ("First");
    const auto second = uniqueName ("Second");
    vodederig::RigRegistrar a, b;
    ASSERT_EQ (a.registerRig (first, 8713, corvane::buildVodedeMdnsTxt (2, 48000, false, { { 1, "Main" } })), 0);

    VodedeMdnsBrowser browser;
    browser.start();
    ASSERT_TRUE (waitForRig (browser, first));
    ASSERT_EQ (b.registerRig (second, 8714, corvane::buildVodedeMdnsTxt (2, 48000, false, {})), 0);
    ASSERT_TRUE (waitForRig (browser, second));

    ASSERT_TRUE (a.updateTxt (corvane::buildVodedeMdnsTxt (2, 48000, false, { { 1, "Main" }, { 2, "Added" } })));
    const bool updated = vodedetest::pumpUntil (
        [&]
        {
            a.poll (0);
            const auto rig = entryOf (browser, first);
            return rig && rig->streams.size() == 2;
        },
        discoveryTimeoutMs);
    ASSERT_TRUE (updated);

    const auto rigs = browser.snapshot();
    ASSERT_EQ (rigs.size(), 2u);
    EXPECT_EQ (rigs[0].name, fromUtf8 (first));
    EXPECT_EQ (streamsOf (rigs[0]), "1:Main 2:Added ");
    EXPECT_EQ (rigs[1].name, fromUtf8 (second));
    EXPECT_EQ (streamsOf (rigs[1]), "1: ");
}

TEST_F (Discovery, NonAsciiNamesSurviveIntact)
{
    const auto name = uniqueName ("B\xc3\xbchne \xc2\xb7 \xe6\x9d\xb1\xe4\xba\xac");
    vodedetest::RigProcess rig ("dnssd", { "--name", name, "--stream", "2:S\xc3\xa4nger" });

    VodedeMdnsBrowser browser;
    browser.start();
    const auto found = waitForRig (browser, name);
    ASSERT_TRUE (found.has_value());
    EXPECT_EQ (found->name.toStdString(), name);
    EXPECT_EQ (streamsOf (*found), "2:S\xc3\xa4nger ");
}

TEST_F (Discovery, StopReturnsWithinAboutOneWaitAndLeavesNoThread)
{
    const auto name = uniqueName ("Stop");
    vodedetest::RigProcess rig ("dnssd", { "--name", name });
    const int threadsBefore = vodedetest::countThreads();

    VodedeMdnsBrowser browser;
    browser.start();
    ASSERT_TRUE (waitForRig (browser, name));
    EXPECT_GT (vodedetest::countThreads(), threadsBefore);

    const auto before = std::chrono::steady_clock::now();
    browser.stop();
    const auto took = std::chrono::steady_clock::now() - before;
    // One wait is 200 ms; the bound leaves room for a loaded machine.
    EXPECT_LT (took, std::chrono::seconds (2));

    EXPECT_TRUE (browser.snapshot().empty());
    EXPECT_TRUE (vodedetest::pumpUntil ([&] { return vodedetest::countThreads() == threadsBefore; }, 5000))
        << vodedetest::countThreads() << " threads, " << threadsBefore << " before";
}

TEST_F (Discovery, StartTwiceLeavesOneRun)
{
    const auto name = uniqueName ("Twice");
    vodedetest::RigProcess rig ("dnssd", { "--name", name });
    VodedeMdnsBrowser browser;

    // Threads of one run that has found the rig: the discovery thread and the library's own.
    // The library runs a thread per open request, so a resolve still in flight adds one for a
    // moment; the fewest seen over a second is the run's lasting count.
    browser.start();
    ASSERT_TRUE (waitForRig (browser, name));
    int oneRun = vodedetest::countThreads();
    for (int i = 0; i < 20; ++i)
    {
        vodedetest::pumpFor (50);
        oneRun = std::min (oneRun, vodedetest::countThreads());
    }
    browser.stop();

    browser.start();
    browser.start();
    ASSERT_TRUE (waitForRig (browser, name));
    EXPECT_TRUE (vodedetest::pumpUntil ([&] { return vodedetest::countThreads() <= oneRun; }, 5000))
        << vodedetest::countThreads() << " threads, one run has " << oneRun;
    EXPECT_EQ (browser.snapshot().size(), 1u);
}

TEST_F (Discovery, WithoutADaemonTheListStaysEmptyAndALaterStartFindsTheRigs)
{
    services.down();
    const int threadsBefore = vodedetest::countThreads();

    VodedeMdnsBrowser browser;
    browser.start();
    // The run ends by itself once the browse cannot start.
    EXPECT_TRUE (vodedetest::pumpUntil ([&] { return vodedetest::countThreads() == threadsBefore; }, 5000));
    vodedetest::pumpFor (500);
    EXPECT_TRUE (browser.snapshot().empty());

    ASSERT_TRUE (services.up());
    const auto name = uniqueName ("Later");
    vodedetest::RigProcess rig ("dnssd", { "--name", name });
    browser.start();
    EXPECT_TRUE (waitForRig (browser, name));
}

TEST_F (Discovery, RigsComingAndGoingLeaveNoResolveBehind)
{
    // 200 appear/withdraw cycles after a first round, forty rigs at a time: each registration
    // waits out the daemon's probing, about a second, so rounds keep the test short.
    constexpr int rigsPerRound = 40, rounds = 6;
    std::vector<std::string> names;
    for (int i = 0; i < rigsPerRound; ++i)
        names.push_back (uniqueName ("Cycle " + std::to_string (i)));

    VodedeMdnsBrowser browser;
    browser.start();

    const auto listed = [&]
    {
        int n = 0;
        for (const auto& name : names)
            n += isListed (browser, name) ? 1 : 0;
        return n;
    };
    const auto round = [&]
    {
        std::vector<std::unique_ptr<vodedetest::RigProcess>> rigs;
        for (const auto& name : names)
            rigs.push_back (
                std::make_unique<vodedetest::RigProcess> ("dnssd", std::vector<std::string> { "--name", name }));
        const bool appeared = vodedetest::pumpUntil ([&] { return listed() == rigsPerRound; }, discoveryTimeoutMs);
        for (auto& rig : rigs)
            rig->terminate();
        for (auto& rig : rigs)
            rig->stop();
        const bool withdrawn = vodedetest::pumpUntil ([&] { return listed() == 0; }, discoveryTimeoutMs);
        return appeared && withdrawn;
    };
    // The library starts a thread per request in flight: the fewest seen over a while is the
    // lasting count.
    struct Counts
    {
        int threads, descriptors;
    };
    const auto settled = [&]
    {
        Counts c { vodedetest::countThreads(), vodedetest::countDescriptors() };
        for (int i = 0; i < 20; ++i)
        {
            vodedetest::pumpFor (50);
            c.threads = std::min (c.threads, vodedetest::countThreads());
            c.descriptors = std::min (c.descriptors, vodedetest::countDescriptors());
        }
        return c;
    };

    // The first round settles what the library keeps for good.
    ASSERT_TRUE (round());
    const Counts before = settled();
    for (int r = 1; r < rounds; ++r)
        ASSERT_TRUE (round()) << "round " << r << ": " << vodedetest::countThreads() << " threads, "
                              << vodedetest::countDescriptors() << " descriptors; " << before.threads << " and "
                              << before.descriptors << " after the first";
    const Counts after = settled();
    std::printf ("after %d cycles: %+d threads, %+d descriptors\n", (rounds - 1) * rigsPerRound,
                 after.threads - before.threads, after.descriptors - before.descriptors);
    // A resolve left open costs a thread and several descriptors; one round leaves forty.
    EXPECT_LE (after.threads, before.threads + 1);
    EXPECT_LE (after.descriptors, before.descriptors + 2);

    // Still found, with what it advertises now.
    vodedetest::RigProcess rig ("dnssd", { "--name", names[0], "--stream", "4:Again" });
    const auto found = waitForRig (browser, names[0]);
    ASSERT_TRUE (found.has_value());
    EXPECT_EQ (streamsOf (*found), "4:Again ");
}

TEST_F (Discovery, AFrozenDaemonHoldsUpNoStartStopOrDestruction)
{
    const auto name = uniqueName ("Frozen");
    vodedetest::RigProcess rig ("dnssd", { "--name", name });
    auto browser = std::make_unique<VodedeMdnsBrowser>();
    browser->start();
    ASSERT_TRUE (waitForRig (*browser, name));

    // The daemon's calls wait out their D-Bus timeout, 25 s; the bound only has to tell that apart
    // from not waiting at all.
    constexpr double boundMs = 2000.0;
    {
        vodedetest::FrozenDaemon frozen (services);
        ASSERT_TRUE (frozen.isFrozen());
        const double restart = vodedetest::millisecondsOf ([&] { browser->start(); });
        const double stop = vodedetest::millisecondsOf ([&] { browser->stop(); });
        const double start = vodedetest::millisecondsOf ([&] { browser->start(); });
        std::printf ("daemon frozen: start() while running %.2f ms, stop() %.2f ms, start() %.2f ms\n", restart, stop,
                     start);
        EXPECT_LT (restart, boundMs);
        EXPECT_LT (stop, boundMs);
        EXPECT_LT (start, boundMs);
        EXPECT_TRUE (browser->snapshot().empty());
    }
    // The run started while the daemon was frozen finds the rig once it answers again, though the
    // runs before it may still be ending.
    EXPECT_TRUE (waitForRig (*browser, name));

    {
        // Closed while a run is starting: the run's first call waits on the daemon.
        vodedetest::FrozenDaemon frozen (services);
        ASSERT_TRUE (frozen.isFrozen());
        browser->start();
        const double destroy = vodedetest::millisecondsOf ([&] { browser.reset(); });
        std::printf ("daemon frozen: destruction %.2f ms\n", destroy);
        EXPECT_LT (destroy, boundMs);
    }
    // What still runs ends in the background once the daemon answers; under the sanitizers it
    // touches nothing that was freed (the fixture waits for it).
}
