// The processor's control operations and status texts, driven as the window drives them.
#include <gtest/gtest.h>

#include "RigLocalWriter.h"
#include "plugin/VodedePluginProcessor.h"
#include "plugin/VodedeVersion.h"
#include "support/ProcessorTestAccess.h"
#include "unit/control/ControlSupport.h"

using corvane::vodede::utf8;
using corvane::vodede::VodedePluginProcessor;
using Mode = VodedePluginProcessor::SourceMode;
using Event = vodederig::UdpRigEvent;
using namespace vodedetest;

namespace
{
// Distinct sender ports seen by the rig: a new connection comes from a new socket.
std::vector<std::string> subscribers (const vodederig::RigUdpServer& rig)
{
    std::vector<std::string> from;
    for (const auto& e : rig.events())
        if (e.kind == Event::Kind::Subscribe && std::find (from.begin(), from.end(), e.from) == from.end())
            from.push_back (e.from);
    return from;
}

} // namespace

TEST (Control, NetworkStatusFollowsTheClient)
{
    auto rig = startUdpRig();
    ASSERT_NE (rig, nullptr);
    VodedePluginProcessor p;
    p.setSourceMode (Mode::Network);
    EXPECT_EQ (p.statusText(), "Not connected");

    // Engaged without an address: the client stays idle.
    p.connectNetwork();
    EXPECT_EQ (p.statusText(), "Enter the rig address");

    rig->update ([] (auto& o) { o.sendAudio = false; });
    p.setNetworkTarget (rig->address(), {});
    EXPECT_TRUE (statusBecomes (p, utf8 ("Connecting to rig\xe2\x80\xa6")));

    rig->update ([] (auto& o) { o.sendAudio = true; });
    EXPECT_TRUE (statusBecomes (p, "Receiving over network"));
    EXPECT_TRUE (p.isConnected());
    EXPECT_GT (p.netPacketsReceived(), 0u);
    EXPECT_EQ (p.netSourceRate(), 48000.0);

    rig->update ([] (auto& o) { o.sendAudio = false; });
    EXPECT_TRUE (statusBecomes (p, utf8 ("Stream stalled, reconnecting\xe2\x80\xa6")));
    EXPECT_FALSE (p.isConnected());

    rig->update (
        [] (auto& o)
        {
            o.password = "secret";
            o.sendAudio = true;
        });
    p.setNetworkTarget (rig->address(), "wrong");
    EXPECT_TRUE (statusBecomes (p, "Wrong password"));

    rig->update (
        [] (auto& o)
        {
            o.password.clear();
            o.dawLimit = 0;
        });
    p.setNetworkTarget (rig->address(), {});
    EXPECT_TRUE (statusBecomes (p, "Rig is at its DAW limit"));

    p.setNetworkTarget ("no-such-rig.invalid", {});
    EXPECT_TRUE (statusBecomes (
        p,
        utf8 ("No response from rig. Check the address, and that network send is on in the rig's Vodede Out card.")));

    // Whatever the client does, a connection not asked for reads "Not connected".
    p.disconnectNetwork();
    EXPECT_EQ (p.statusText(), "Not connected");
}

TEST (Control, StreamAndTargetChangesReconnectOnlyWhenEngaged)
{
    auto rig = startUdpRig();
    ASSERT_NE (rig, nullptr);
    VodedePluginProcessor p;
    p.setSourceMode (Mode::Network);
    p.setNetworkTarget (rig->address(), {});
    p.setStreamId (2);
    juce::Thread::sleep (300);
    EXPECT_TRUE (rig->events().empty()) << "not engaged: nothing is sent";

    p.connectNetwork();
    ASSERT_TRUE (pumpUntil ([&] { return subscribers (*rig).size() == 1; }));
    EXPECT_EQ (rig->events().front().streamId, 2u);

    // The same stream again: no new connection. Stream 0 means stream 1.
    p.setStreamId (2);
    p.setStreamId (0);
    EXPECT_EQ (p.getStreamId(), 1u);
    ASSERT_TRUE (pumpUntil ([&] { return subscribers (*rig).size() == 2; }));
    EXPECT_EQ (rig->events().back().streamId, 1u);

    // Unchanged address and password still connect anew, as does choosing the network again.
    p.setNetworkTarget (rig->address(), {});
    ASSERT_TRUE (pumpUntil ([&] { return subscribers (*rig).size() == 3; }));
    p.setSourceMode (Mode::Network);
    ASSERT_TRUE (pumpUntil ([&] { return subscribers (*rig).size() == 4; }));

    // Local mode ends the connection and the request for it.
    p.setSourceMode (Mode::Local);
    EXPECT_FALSE (p.isNetworkEngaged());
    EXPECT_TRUE (p.discoveredRigs().empty());
    EXPECT_TRUE (pumpUntil ([&] { return rig->count (Event::Kind::Unsubscribe) >= 1; }));
}

TEST (Control, ConnectingWhileLocalKeepsTheLocalSource)
{
    TempHome home;
    auto rig = startUdpRig();
    ASSERT_NE (rig, nullptr);
    VodedePluginProcessor p;
    p.setNetworkTarget (rig->address(), {});
    p.connectNetwork();
    EXPECT_TRUE (p.isNetworkEngaged());
    EXPECT_EQ (p.getSourceMode(), Mode::Local);
    ASSERT_TRUE (pumpUntil ([&] { return rig->subscriberCount() == 1; }));
    EXPECT_EQ (p.statusText(), "No local rig found");
    EXPECT_FALSE (p.isConnected());
}

TEST (Control, LocalStatusAndStreamsFollowTheAdvertisement)
{
    TempHome home;
    VodedePluginProcessor p;
    EXPECT_EQ (p.statusText(), "No local rig found");
    EXPECT_TRUE (p.availableStreams().empty());
    EXPECT_EQ (p.rigPluginVersionText(), "");
    EXPECT_FALSE (p.isOutdated());

    // A rig that is gone but left its file: the region never opens, the text says it is coming.
    home.writeAdvert (R"({"pid": 999999999, "pluginVersion": "1.2.0",
                          "streams": {"3": {"shmName": "/gone", "channels": 2, "ringFrames": 16},
                                      "1": {"shmName": "/gone1", "channels": 2, "ringFrames": 16},
                                      "2": {"channels": 2}}})");
    pumpFor (500);
    EXPECT_EQ (p.statusText(), utf8 ("Connecting\xe2\x80\xa6"));
    const auto streams = p.availableStreams();
    ASSERT_EQ (streams.size(), 3u);
    EXPECT_EQ (streams[0].id, 1u);
    EXPECT_EQ (streams[2].id, 3u);
    EXPECT_EQ (p.rigPluginVersionText(), "1.2.0");
    EXPECT_TRUE (p.isOutdated());

    // Stream 2 has no region name.
    p.setStreamId (2);
    EXPECT_EQ (p.statusText(), "The rig is not sending stream 2");

    home.writeAdvert (R"({"pid": 1, "pluginVersion": "255.0.7", "shmName": "/x"})");
    EXPECT_EQ (p.rigPluginVersionText(), "255.0.7");
    home.writeAdvert (R"({"pid": 1, "pluginVersion": "1.1.0", "shmName": "/x"})");
    EXPECT_FALSE (p.isOutdated());
}

TEST (Control, LocalStatusWhileReceiving)
{
    TempHome home;
    const auto name = "/vodede-ctl-" + std::to_string (getpid());
    for (const uint32_t rate : { 48000u, 44100u })
    {
        vodederig::LocalStreamConfig stream;
        stream.shmName = name + "-" + std::to_string (rate);
        stream.sampleRate = rate;
        vodederig::LocalRigConfig config;
        config.streams = { stream };
        vodederig::LocalRig rig (config);
        ASSERT_TRUE (rig.start()) << rig.error();

        VodedePluginProcessor p;
        p.prepareToPlay (48000.0, 512);
        ASSERT_TRUE (pumpUntil (
            [&]
            {
                rig.paceOnce();
                return p.isConnected();
            }));
        rig.paceOnce();
        EXPECT_EQ (p.statusText(),
                   rate == 48000u ? "Receiving from Corvane (local)" : "Receiving from Corvane (local, resampling)");

        // Another stream closes the region at once.
        p.setStreamId (5);
        EXPECT_FALSE (p.isConnected());
        EXPECT_EQ (p.statusText(), "The rig is not sending stream 5");
    }
}

TEST (Control, NetworkStreamsComeFromTheMatchingRigOrDefault)
{
    VodedePluginProcessor p;
    p.setSourceMode (Mode::Network);
    p.setNetworkTarget ("rig-that-is-not-listed.local", {});
    const auto streams = p.availableStreams();
    ASSERT_EQ (streams.size(), 8u);
    for (uint32_t i = 0; i < 8; ++i)
    {
        EXPECT_EQ (streams[i].id, i + 1);
        EXPECT_TRUE (streams[i].name.isEmpty());
    }
    EXPECT_EQ (p.rigPluginVersion(), 0u);
    EXPECT_FALSE (p.isOutdated());
}

TEST (Control, DestroyingAReceivingInstanceEndsTheSubscriptionFirst)
{
    auto rig = startUdpRig();
    ASSERT_NE (rig, nullptr);
    // JUCE's shared timer thread starts with the first timer and stays.
    std::make_unique<VodedePluginProcessor>().reset();
    pumpFor (100);
    const int threadsBefore = countThreads();
    {
        VodedePluginProcessor p;
        p.setSourceMode (Mode::Network);
        p.setNetworkTarget (rig->address(), {});
        p.connectNetwork();
        ASSERT_TRUE (statusBecomes (p, "Receiving over network"));
    }
    EXPECT_EQ (rig->count (Event::Kind::Unsubscribe), 1);
    EXPECT_TRUE (pumpUntil ([&] { return countThreads() <= threadsBefore; }));
}

// "Receiving" only while the rig's writer moves: a writer that stops reads "Connecting…" after
// about half a second, and "Receiving" comes back by itself when it moves again.
TEST (Control, LocalReceivingFollowsTheWriter)
{
    TempHome home;
    vodederig::LocalStreamConfig stream;
    stream.shmName = "/vodede-ctl-stall-" + std::to_string (getpid());
    vodederig::LocalRigConfig config;
    config.streams = { stream };
    vodederig::LocalRig rig (config);
    ASSERT_TRUE (rig.start()) << rig.error();
    auto& writer = *rig.regions()[0];

    VodedePluginProcessor p;
    p.prepareToPlay (48000.0, 512);
    const juce::String receiving ("Receiving from Corvane (local)");
    const auto connecting = utf8 ("Connecting\xe2\x80\xa6");
    ASSERT_TRUE (pumpUntil (
        [&]
        {
            writer.write (480);
            return p.statusText() == receiving;
        }));

    EXPECT_TRUE (pumpUntil ([&] { return p.statusText() == connecting; }));
    EXPECT_TRUE (p.isConnected()); // the region stays open: the writer may only be paused

    EXPECT_TRUE (pumpUntil (
        [&]
        {
            writer.write (480);
            return p.statusText() == receiving;
        }));
}

// The resampling flag follows the host's real rate, also when the ring opened before the host
// said its rate (the processor assumes 48 kHz until then).
TEST (Control, LocalResamplingTextFollowsTheHostRate)
{
    TempHome home;
    vodederig::LocalStreamConfig stream;
    stream.shmName = "/vodede-ctl-rate-" + std::to_string (getpid());
    stream.sampleRate = 44100;
    vodederig::LocalRigConfig config;
    config.streams = { stream };
    vodederig::LocalRig rig (config);
    ASSERT_TRUE (rig.start()) << rig.error();

    VodedePluginProcessor p;
    const juce::String plain ("Receiving from Corvane (local)");
    const juce::String resampling ("Receiving from Corvane (local, resampling)");
    ASSERT_TRUE (pumpUntil (
        [&]
        {
            rig.paceOnce();
            return p.statusText() == resampling;
        }));

    p.prepareToPlay (44100.0, 512);
    EXPECT_TRUE (pumpUntil (
        [&]
        {
            rig.paceOnce();
            return p.statusText() == plain;
        }));
    p.prepareToPlay (96000.0, 512);
    EXPECT_TRUE (pumpUntil (
        [&]
        {
            rig.paceOnce();
            return p.statusText() == resampling;
        }));
}

// Which discovered rig the address names: host compared before name, the earlier rig first,
// every comparison exact, letter case included.
TEST (Control, MatchingRigIsTheFirstWhoseHostOrNameIsTheAddress)
{
    using A = corvane::vodede::VodedeProcessorTestAccess;
    VodedePluginProcessor p;
    p.setSourceMode (Mode::Network);
    auto& browser = A::browser (p);
    // Rig names and hosts of this test's own; a discovery daemon, if any, lists others.
    const juce::String tag ("ctl-" + juce::String (getpid()) + "-");
    const auto rig = [&] (const char* name, const char* host, uint32_t stream, uint32_t version) {
        browser.onResolved (tag + name, tag + host, 8713, { { stream, {} } }, version);
    };
    rig ("Alpha", "beta.local", 11, corvane::vodedeVersionCode (1, 0, 1));
    rig ("beta.local", "gamma.local", 12, corvane::vodedeVersionCode (1, 0, 2));
    rig ("Delta", "delta.local", 13, corvane::vodedeVersionCode (1, 0, 3));
    rig ("Second", "delta.local", 14, corvane::vodedeVersionCode (1, 0, 4));
    rig ("Epsilon", "epsilon.local", 15, corvane::vodedeVersionCode (1, 0, 5));

    struct Case
    {
        const char* address;
        uint32_t stream; // 0: no match, the default list
    };
    const Case cases[] = {
        { "beta.local", 11 },  // a host before a later rig's name
        { "delta.local", 13 }, // of two hosts, the earlier rig
        { "Epsilon", 15 },     // by instance name
        { "gamma.local", 12 },
        { "EPSILON", 0 }, // letter case counts
        { "Delta.local", 0 },
        { "delta.local.", 0 }, // whole strings only
        { "", 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.address);
        p.setNetworkTarget (juce::String (c.address).isEmpty() ? juce::String() : tag + c.address, {});
        const auto streams = p.availableStreams();
        if (c.stream == 0)
        {
            EXPECT_EQ (streams.size(), 8u);
            EXPECT_EQ (p.rigPluginVersion(), 0u);
        }
        else
        {
            ASSERT_EQ (streams.size(), 1u);
            EXPECT_EQ (streams[0].id, c.stream);
            EXPECT_EQ (p.rigPluginVersion(), corvane::vodedeVersionCode (1, 0, c.stream - 10));
        }
    }
}

// Disconnect ends the connection only: discovery runs on and its list stays. Leaving the
// network source stops discovery and empties the list.
TEST (Control, DisconnectKeepsDiscoveryRunning)
{
    using A = corvane::vodede::VodedeProcessorTestAccess;
    VodedePluginProcessor p;
    p.setSourceMode (Mode::Network);
    p.connectNetwork();
    const juce::String name ("ctl-keep-" + juce::String (getpid()));
    A::browser (p).onResolved (name, name + ".local", 8713, { { 1, {} } }, 0);

    const auto listed = [&]
    {
        const auto rigs = p.discoveredRigs();
        return std::any_of (rigs.begin(), rigs.end(), [&] (const auto& r) { return r.name == name; });
    };
    p.disconnectNetwork();
    EXPECT_FALSE (p.isNetworkEngaged());
    EXPECT_TRUE (listed());

    p.setSourceMode (Mode::Local);
    EXPECT_FALSE (listed());
}
