// The processor's control operations and status texts, driven as the window drives them.
#include <gtest/gtest.h>

#include "RigLocalWriter.h"
#include "plugin/VodedePluginProcessor.h"
#include "plugin/VodedeVersion.h"
#include "unit/control/ControlSupport.h"

using corvane::vodede::VodedePluginProcessor;
using corvane::vodede::utf8;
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

bool statusBecomes (const VodedePluginProcessor& p, const juce::String& text, int timeoutMs = 15000)
{
    return pumpUntil ([&] { return p.statusText() == text; }, timeoutMs);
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

    rig->update ([] (auto& o) { o.password = "secret"; o.sendAudio = true; });
    p.setNetworkTarget (rig->address(), "wrong");
    EXPECT_TRUE (statusBecomes (p, "Wrong password"));

    rig->update ([] (auto& o) { o.password.clear(); o.dawLimit = 0; });
    p.setNetworkTarget (rig->address(), {});
    EXPECT_TRUE (statusBecomes (p, "Rig is at its DAW limit"));

    p.setNetworkTarget ("no-such-rig.invalid", {});
    EXPECT_TRUE (statusBecomes (p, utf8 ("No response from rig. Check the address, and that network send is on in the rig's Vodede Out card.")));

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
        ASSERT_TRUE (pumpUntil ([&] { return p.isConnected(); }));
        EXPECT_EQ (p.statusText(), rate == 48000u ? "Receiving from Corvane (local)"
                                                  : "Receiving from Corvane (local, resampling)");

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
