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
#include "unit/TestSupport.h"
#include "net/VodedeMdnsBrowser.h"

using corvane::VodedeMdnsStream;
using corvane::vodede::DiscoveredRig;
using corvane::vodede::VodedeMdnsBrowser;

namespace
{
constexpr int discoveryTimeoutMs = 20000;

std::string uniqueName (const std::string& what)
{
    return "Vodede " + what + " " + std::to_string (getpid());
}

juce::String fromUtf8 (const std::string& s)
{
    return juce::String (juce::CharPointer_UTF8 (s.c_str()));
}

// A copy of the rig's entry in the browser's list, when it is there.
std::optional<DiscoveredRig> entryOf (const VodedeMdnsBrowser& browser, const std::string& name)
{
    for (const auto& r : browser.snapshot())
        if (r.name == fromUtf8 (name))
            return r;
    return {};
}

bool isListed (const VodedeMdnsBrowser& browser, const std::string& name)
{
    return entryOf (browser, name).has_value();
}

std::optional<DiscoveredRig> waitForRig (const VodedeMdnsBrowser& browser, const std::string& name)
{
    vodedetest::pumpUntil ([&] { return isListed (browser, name); }, discoveryTimeoutMs);
    return entryOf (browser, name);
}

std::string streamsOf (const DiscoveredRig& rig)
{
    std::string out;
    for (const auto& s : rig.streams)
        out += std::to_string (s.id) + ":" + s.name.toStdString() + " ";
    return out;
}

class Discovery : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (services.up()) << "could not start the bus and avahi-daemon"; }

    vodedetest::AvahiServices services;
};
} // namespace

TEST_F (Discovery, RigThatAppearsIsListedAndDisappearsWhenWithdrawn)
{
    const auto name = uniqueName ("Appears");
    vodedetest::RigProcess rig ({ "--name", name, "--port", "8713", "--stream", "3:Aux", "--stream", "1:Main" });
    ASSERT_TRUE (rig.isRunning());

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
    vodedetest::RigProcess rig ({ "--name", name, "--stream", "2:S\xc3\xa4nger" });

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
    vodedetest::RigProcess rig ({ "--name", name });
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
    vodedetest::RigProcess rig ({ "--name", name });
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
    vodedetest::RigProcess rig ({ "--name", name });
    browser.start();
    EXPECT_TRUE (waitForRig (browser, name));
}
