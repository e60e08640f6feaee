#include <gtest/gtest.h>

#include "NetClientFixture.h"
#include "support/RigProcess.h"
#include "support/TestSupport.h"

using corvane::vodede::VodedeNetClient;
using Status = VodedeNetClient::Status;
using vodederig::RigUdpServer;
using vodederig::UdpRigEvent;
using vodederig::UdpRigOptions;
using vodedetest::pumpFor;
using vodedetest::pumpUntil;

namespace
{
uint32_t nowMs() { return juce::Time::getMillisecondCounter(); }

class NetClient : public vodedetest::NetClientFixture
{
};
} // namespace

TEST_F (NetClient, AcceptEndsTheHandshakeAndAudioMakesItReceive)
{
    startRig (
        [] (UdpRigOptions& o)
        {
            o.sendAudio = false;
            o.sampleRate = 44100;
            o.password = "pw-\xc3\xa9";
        });
    connect (juce::String::fromUTF8 ("pw-\xc3\xa9"), 0); // stream 0 asks for stream 1
    EXPECT_EQ (client.status(), Status::Connecting);
    ASSERT_TRUE (pumpUntil ([&] { return subscribes() >= 1; }));

    // Answered by Accept: the client waits in its receive loop instead of asking again every 700 ms.
    pumpFor (1500);
    EXPECT_EQ (client.status(), Status::Connecting);
    EXPECT_FALSE (client.isLive());
    EXPECT_EQ (client.packetsReceived(), 0u);
    EXPECT_EQ (subscribes(), 1);
    EXPECT_EQ (rig.events().front().password, "pw-\xc3\xa9");
    EXPECT_EQ (rig.events().front().streamId, 1u);

    float out[2 * 64];
    std::fill (std::begin (out), std::end (out), 3.0f);
    EXPECT_EQ (client.pull (out, 64), 0);
    EXPECT_EQ (out[0], 3.0f); // untouched while not live
    EXPECT_EQ (client.bufferDepthFrames(), 0u);

    rig.update ([] (UdpRigOptions& o) { o.sendAudio = true; });
    ASSERT_TRUE (waitStatus (Status::Receiving));
    EXPECT_TRUE (client.isLive());
    EXPECT_GT (client.packetsReceived(), 0u);
    EXPECT_EQ (client.sourceRate(), 44100u);
    EXPECT_EQ (client.bufferTargetFrames(), 2400u);
    EXPECT_GT (client.bufferDepthFrames(), 0u);
}

TEST_F (NetClient, AudioAloneEndsTheHandshake)
{
    startRig ([] (UdpRigOptions& o) { o.sendAccept = false; });
    // Spaces around the address are trimmed; stream 3 is asked for and its packets used.
    client.connect ("  " + juce::String (rig.address()) + " ", rig.port(), {}, 3);
    ASSERT_TRUE (waitStatus (Status::Receiving));
    EXPECT_EQ (rig.events().front().streamId, 3u);

    // The sine arrives behind the 2400 frames the buffer starts with.
    vodedetest::AudioPump pump (client);
    EXPECT_TRUE (pumpUntil ([&] { return pump.audibleFrames() > 4800; }));
    EXPECT_FALSE (pump.sawMarker());
}

class NetClientRefusal : public NetClient, public ::testing::WithParamInterface<Status>
{
protected:
    // Makes the rig refuse this client the way the status names, or stop refusing it.
    void refuse (bool on)
    {
        const bool password = GetParam() == Status::WrongPassword;
        rig.update (
            [&] (UdpRigOptions& o)
            {
                if (password)
                    o.password = on ? "other" : "secret";
                else
                    o.dawLimit = on ? 0 : 1;
            });
    }
};

TEST_P (NetClientRefusal, InTheHandshakeEndsTheThread)
{
    startRig ([] (UdpRigOptions& o) { o.password = "secret"; });
    refuse (true);
    connect ("secret");
    ASSERT_TRUE (waitStatus (GetParam()));
    ASSERT_TRUE (pumpUntil ([&] { return ! client.isThreadRunning(); }));
    pumpFor (800); // longer than one attempt: nothing more is sent
    EXPECT_EQ (subscribes(), 1);
    EXPECT_FALSE (client.isLive());
    EXPECT_EQ (client.status(), GetParam());
}

TEST_P (NetClientRefusal, WhileReceivingStopsAudioUntilServedAgain)
{
    startRig ([] (UdpRigOptions& o) { o.password = "secret"; });
    connectAndReceive ("secret");

    refuse (true); // takes effect at the client's next Subscribe, within 2 s
    ASSERT_TRUE (waitStatus (GetParam()));
    EXPECT_FALSE (client.isLive());
    const int before = subscribes();

    refuse (false);
    ASSERT_TRUE (waitStatus (Status::Receiving));
    EXPECT_TRUE (client.isLive());
    EXPECT_GT (subscribes(), before);
}

INSTANTIATE_TEST_SUITE_P (Reasons, NetClientRefusal, ::testing::Values (Status::WrongPassword, Status::AtDawLimit),
                          [] (const auto& info)
                          { return info.param == Status::WrongPassword ? "WrongPassword" : "AtDawLimit"; });

TEST_F (NetClient, DawLimitCountsOtherSubscribers)
{
    startRig ([] (UdpRigOptions& o) { o.dawLimit = 1; });
    connectAndReceive();

    VodedeNetClient second;
    second.connect (juce::String (rig.address()), rig.port(), {}, 1);
    EXPECT_TRUE (pumpUntil ([&] { return second.status() == Status::AtDawLimit; }));
    EXPECT_EQ (client.status(), Status::Receiving);
}

TEST_F (NetClient, RejectWithAnotherReasonOnlyDropsTheAttempt)
{
    startRig ([] (UdpRigOptions& o) { o.rejectReason = 9; });
    connect();
    // Refused with reason 9, the client asks again after the attempt's time and stays Connecting.
    ASSERT_TRUE (pumpUntil ([&] { return rig.rejectsSent() >= 3; }));
    EXPECT_EQ (client.status(), Status::Connecting);
    EXPECT_TRUE (client.isThreadRunning());
    EXPECT_FALSE (client.isLive());

    rig.update ([] (UdpRigOptions& o) { o.rejectReason = 0; });
    ASSERT_TRUE (waitStatus (Status::Receiving));

    // While receiving it turns the client back to Connecting until audio comes again.
    rig.update ([] (UdpRigOptions& o) { o.rejectReason = 9; });
    ASSERT_TRUE (pumpUntil ([&] { return client.status() == Status::Connecting && ! client.isLive(); }));
    rig.update ([] (UdpRigOptions& o) { o.rejectReason = 0; });
    ASSERT_TRUE (waitStatus (Status::Receiving));
}

TEST_F (NetClient, UnansweredHandshakeEndsInNoResponseAfterItsWindow)
{
    // Two clients side by side, so the 6 s window is waited for once: one at a rig that never
    // answers, one whose password is too long to be sent at all.
    startRig ([] (UdpRigOptions& o) { o.answer = false; });
    RigUdpServer other;
    ASSERT_TRUE (other.startOnOwnLoopback());
    VodedeNetClient longPassword;

    const auto started = nowMs();
    connect ("secret");
    longPassword.connect (juce::String (other.address()), other.port(), juce::String::repeatedString ("x", 257), 1);
    EXPECT_EQ (longPassword.status(), Status::Connecting);

    ASSERT_TRUE (pumpUntil (
        [&] { return client.status() == Status::NoResponse && longPassword.status() == Status::NoResponse; }, 20000));
    EXPECT_GE (nowMs() - started, 5900u);
    EXPECT_TRUE (pumpUntil ([&] { return ! client.isThreadRunning() && ! longPassword.isThreadRunning(); }));

    // The silent rig was asked once per 700 ms attempt; no truncated password ever went out.
    EXPECT_GE (subscribes(), 5);
    EXPECT_LE (subscribes(), 10);
    EXPECT_EQ (other.count (UdpRigEvent::Kind::Subscribe), 0);
    EXPECT_FALSE (client.isLive());
}

TEST_F (NetClient, ConnectWithoutAUsableTargetStartsNoThread)
{
    startRig();
    struct Case
    {
        const char* host;
        int port;
        Status expected;
    };
    for (const auto& c :
         { Case { "", 8713, Status::Idle }, Case { "   ", 8713, Status::Idle }, Case { "127.0.0.1", 0, Status::Idle } })
    {
        client.connect (c.host, c.port, "pw", 1);
        EXPECT_EQ (client.status(), c.expected) << c.host;
        EXPECT_FALSE (client.isThreadRunning()) << c.host;
        EXPECT_EQ (client.packetsReceived(), 0u);
    }

    // A name is looked up in the background; one that does not resolve ends the thread.
    client.connect ("no-such-rig.invalid", 8713, "pw", 1);
    EXPECT_TRUE (pumpUntil ([&] { return client.status() == Status::NoResponse && ! client.isThreadRunning(); }));
    EXPECT_EQ (client.packetsReceived(), 0u);

    pumpFor (200);
    EXPECT_EQ (subscribes(), 0);
}

TEST_F (NetClient, SubscribesAgainEvery2000Ms)
{
    startRig ([] (UdpRigOptions& o) { o.password = "pw"; });
    connectAndReceive ("pw");
    ASSERT_TRUE (pumpUntil ([&] { return subscribes() >= 3; }, 15000));

    const auto events = rig.events();
    for (size_t i = 1; i < 3; ++i)
    {
        const auto gap = events[i].timeMs - events[i - 1].timeMs;
        EXPECT_GE (gap, 1500u) << i;
        EXPECT_LE (gap, 4000u) << i;
        EXPECT_EQ (events[i].password, "pw");
        EXPECT_EQ (events[i].from, events[0].from);
    }
}

TEST_F (NetClient, StallTurnsReceivingIntoConnectingAndBack)
{
    startRig();
    connectAndReceive();
    const auto packets = client.packetsReceived();

    rig.update ([] (UdpRigOptions& o) { o.sendAudio = false; });
    ASSERT_TRUE (waitStatus (Status::Connecting));
    EXPECT_FALSE (client.isLive());
    EXPECT_GE (client.packetsReceived(), packets);

    rig.update ([] (UdpRigOptions& o) { o.sendAudio = true; });
    ASSERT_TRUE (waitStatus (Status::Receiving));
    EXPECT_TRUE (client.isLive());
}

TEST_F (NetClient, DisconnectSendsExactlyOneUnsubscribe)
{
    startRig ([] (UdpRigOptions& o) { o.sampleRate = 96000; });
    connectAndReceive();
    ASSERT_TRUE (pumpUntil ([&] { return rig.subscriberCount() == 1; }));

    client.disconnect();
    EXPECT_EQ (client.status(), Status::Idle);
    EXPECT_FALSE (client.isLive());
    EXPECT_FALSE (client.isThreadRunning());
    ASSERT_TRUE (pumpUntil ([&] { return unsubscribes() >= 1; }));
    EXPECT_TRUE (pumpUntil ([&] { return rig.subscriberCount() == 0; }));

    client.disconnect(); // nothing running: nothing sent
    pumpFor (300);
    EXPECT_EQ (unsubscribes(), 1);
    EXPECT_EQ (client.status(), Status::Idle);
    // The rate of the last packet outlives the connection.
    EXPECT_EQ (client.sourceRate(), 96000u);
}

TEST_F (NetClient, DestroyedClientLeavesNoThread)
{
    startRig();
    RigUdpServer mute;
    mute.update ([] (UdpRigOptions& o) { o.answer = false; });
    ASSERT_TRUE (mute.startOnOwnLoopback());
    const int before = vodedetest::countThreads();

    {
        VodedeNetClient receiving, handshaking;
        receiving.connect (juce::String (rig.address()), rig.port(), {}, 1);
        handshaking.connect (juce::String (mute.address()), mute.port(), {}, 1);
        ASSERT_TRUE (pumpUntil ([&] { return receiving.status() == Status::Receiving; }));
        EXPECT_EQ (vodedetest::countThreads(), before + 2);
    }

    // JUCE's threads are detached: one that has ended may still be leaving the system's list.
    EXPECT_TRUE (pumpUntil ([&] { return vodedetest::countThreads() == before; }));
    EXPECT_TRUE (pumpUntil ([&] { return unsubscribes() == 1; }));
}

TEST_F (NetClient, AudioSideCallsRaceConnectAndDisconnectSafely)
{
    startRig ([] (UdpRigOptions& o) { o.framesPerPacket = 64; });
    vodedetest::AudioPump pump (client);

    for (int round = 0; round < 12; ++round)
    {
        connect();
        if (round % 3 == 0)
            ASSERT_TRUE (waitStatus (Status::Receiving));
        else
            pumpFor (round * 7);
        client.disconnect();
        EXPECT_FALSE (client.isLive());
    }
    EXPECT_FALSE (pump.sawMarker());
}

TEST_F (NetClient, RestartedRigCounterBringsAudioBackPromptly)
{
    // A rig that has run for a long time, then counts from 0 again.
    startRig ([] (UdpRigOptions& o) { o.startFrame = 500000000; });
    connectAndReceive();
    vodedetest::AudioPump pump (client);
    ASSERT_TRUE (pumpUntil ([&] { return pump.audibleFrames() > 4800; }));

    pump.resetGap();
    const auto before = pump.audibleFrames();
    rig.restartFrameCounter (0);
    // Half a second of sine must follow: without a fresh buffer every frame of the restarted rig
    // would fall below the read position and the track would stay silent.
    EXPECT_TRUE (pumpUntil ([&] { return pump.audibleFrames() > before + 24000; }));
    EXPECT_EQ (client.status(), Status::Receiving);
    EXPECT_TRUE (client.isLive());
    EXPECT_LT (pump.longestGapMs(), 3000u);
    std::printf ("silent for %u ms across the restart\n", pump.longestGapMs());
}

TEST_F (NetClient, BadAndImpairedDatagramsNeverStopTheStream)
{
    startRig (
        [] (UdpRigOptions& o)
        {
            o.malformedEvery = 2;
            o.jitterMs = 4;
            o.lossPercent = 2;
            o.duplicatePercent = 5;
            o.reorderPercent = 5;
        });
    connectAndReceive();
    vodedetest::AudioPump pump (client);

    // Every kind of bad datagram goes out many times over these seconds.
    const auto until = nowMs() + 2500;
    bool steady = true;
    while (nowMs() < until)
    {
        pumpFor (20);
        steady = steady && client.status() == Status::Receiving;
    }
    EXPECT_TRUE (steady);
    EXPECT_GT (pump.audibleFrames(), 48000u);
    EXPECT_FALSE (pump.sawMarker());
    EXPECT_TRUE (client.isLive());
}

TEST_F (NetClient, ServesFromTheRigCommand)
{
    const auto address = vodederig::nextOwnLoopbackAddress();
    vodedetest::RigProcess rig ("udp", { "--address", address, "--seconds", "60", "--password", "pw" });
    ASSERT_TRUE (rig.started());

    // The command needs a moment to bind; the handshake window covers it.
    client.connect (juce::String (address), 8713, "pw", 1);
    const bool received = waitStatus (Status::Receiving);
    client.disconnect();

    EXPECT_TRUE (received);
    EXPECT_EQ (rig.stop(), 0);
}
