// The network client where the network, the rig or the resolver misbehave: a rig that has gone,
// a resolver that hangs, stale and unplayable packets, floods of other streams.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>

#include <fstream>

#include "NetClientTestAccess.h"
#include "NetClientFixture.h"
#include "plugin/VodedeBackgroundJobs.h"
#include "plugin/VodedeDriftControl.h"
#include "support/TestSupport.h"

using corvane::vodede::VodedeNetClient;
using corvane::vodede::VodedeNetClientTestAccess;
using Status = VodedeNetClient::Status;
using vodederig::RigUdpServer;
using vodederig::UdpRigEvent;
using vodederig::UdpRigOptions;
using vodedetest::pumpFor;
using vodedetest::pumpUntil;

namespace
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
 #else
constexpr bool kSanitized = false;
 #endif
#else
constexpr bool kSanitized = false;
#endif

using Clock = std::chrono::steady_clock;

double msSince (Clock::time_point t) { return std::chrono::duration<double, std::milli> (Clock::now() - t).count(); }

// Datagrams this machine received for a port that nothing listens on, from the system's UDP
// counters. They count every process's datagrams, so bounds on them leave room for others.
long udpNoPorts()
{
    std::ifstream in ("/proc/net/snmp");
    std::string line;
    bool header = false;
    while (std::getline (in, line))
    {
        if (line.rfind ("Udp:", 0) != 0)
            continue;
        if (! header)
        {
            header = true;
            continue;
        }
        long inDatagrams = 0, noPorts = -1;
        std::sscanf (line.c_str(), "Udp: %ld %ld", &inDatagrams, &noPorts);
        return noPorts;
    }
    return -1;
}

// A resolver that does not answer until the test lets it. Shared with the lookup job, which may
// outlive the client that started it.
struct StuckResolver
{
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    int calls = 0;

    void release()
    {
        std::lock_guard<std::mutex> g (lock);
        released = true;
        changed.notify_all();
    }

    bool called()
    {
        std::lock_guard<std::mutex> g (lock);
        return calls > 0;
    }
};

void useStuckResolver (VodedeNetClient& client, const std::shared_ptr<StuckResolver>& resolver)
{
    VodedeNetClientTestAccess::setNameLookup (client,
                                              [resolver] (const std::string&, int)
                                              {
                                                  std::unique_lock<std::mutex> g (resolver->lock);
                                                  ++resolver->calls;
                                                  resolver->changed.wait (g, [&] { return resolver->released; });
                                                  return std::vector<VodedeNetClient::Endpoint> {};
                                              });
}

class NetClientFaults : public vodedetest::NetClientFixture
{
};
} // namespace

TEST_F (NetClientFaults, GoneRigCostsTheReceiveThreadAlmostNothing)
{
    startRig();
    const auto before = vodedetest::taskIds();
    connectAndReceive();
    const int tid = vodedetest::newTaskSince (before);
    ASSERT_NE (tid, 0);

    // The rig quits: its host answers the next Subscribe with "port unreachable".
    rig.stop();
    ASSERT_TRUE (pumpUntil ([&] { return client.status() == Status::Connecting; }));
    pumpFor (2500); // a Subscribe has met the closed port

    const double cpuBefore = vodedetest::taskCpuMs (tid);
    const auto start = Clock::now();
    pumpFor (4000);
    const double share = (vodedetest::taskCpuMs (tid) - cpuBefore) / msSince (start);
    std::printf ("receive thread with the rig gone: %.2f %% of one core\n", 100.0 * share);
    EXPECT_LT (share, 0.15);
    EXPECT_TRUE (client.isThreadRunning());
}

TEST_F (NetClientFaults, ClosedPortGetsOneSubscribePerAttempt)
{
    // Nothing listens at this address: every Subscribe is answered with "port unreachable".
    const auto address = vodederig::nextOwnLoopbackAddress();
    const long unheardBefore = udpNoPorts();
    const auto before = vodedetest::taskIds();
    client.connect (juce::String (address), 8713, "secret", 1);
    const int tid = vodedetest::newTaskSince (before);
    ASSERT_NE (tid, 0);

    // The thread's figures go with it when it ends: keep the last ones seen.
    const auto start = Clock::now();
    double cpuMs = 0.0, elapsedMs = 1.0;
    ASSERT_TRUE (pumpUntil (
        [&]
        {
            if (const double cpu = vodedetest::taskCpuMs (tid); cpu > 0.0)
            {
                cpuMs = cpu;
                elapsedMs = msSince (start);
            }
            return client.status() == Status::NoResponse;
        },
        20000));
    const double share = cpuMs / elapsedMs;

    // One Subscribe per 700 ms attempt over the 6 s window, the last attempt running to its end:
    // 9 or 10, and a few of other processes' datagrams.
    const long subscribes = udpNoPorts() - unheardBefore;
    std::printf ("handshake against a closed port: %.2f %% of one core, %ld datagrams to closed ports\n", 100.0 * share,
                 subscribes);
    EXPECT_LT (share, 0.15);
    EXPECT_GE (subscribes, 5);
    EXPECT_LE (subscribes, 40);
}

TEST_F (NetClientFaults, ControlOperationsNeverWaitOnTheResolver)
{
    auto resolver = std::make_shared<StuckResolver>();
    double slowest = 0.0;

    {
        VodedeNetClient named;
        useStuckResolver (named, resolver);

        // Connect returns with the lookup under way; Disconnect and a new Connect don't wait for it.
        for (int round = 0; round < 3; ++round)
        {
            auto t = Clock::now();
            named.connect ("stuck-rig.local", 8713, "pw", 1);
            slowest = std::max (slowest, msSince (t));
            EXPECT_EQ (named.status(), Status::Connecting);
            ASSERT_TRUE (pumpUntil ([&] { return resolver->called(); }));

            pumpFor (50);
            t = Clock::now();
            named.disconnect();
            slowest = std::max (slowest, msSince (t));
            EXPECT_EQ (named.status(), Status::Idle);
            EXPECT_FALSE (named.isThreadRunning());
        }

        // Destroyed while its lookups still hang.
        named.connect ("stuck-rig.local", 8713, "pw", 1);
        EXPECT_EQ (named.status(), Status::Connecting);
    }
    std::printf ("slowest control operation with the resolver stuck: %.1f ms\n", slowest);
    if (! kSanitized)
    {
        EXPECT_LT (slowest, 500.0);
    }

    // The lookups end once the resolver answers; they touched only what they own.
    EXPECT_GE (corvane::VodedeBackgroundJobs::pending(), 1);
    resolver->release();
    EXPECT_TRUE (corvane::VodedeBackgroundJobs::waitForAll (10000));
}

TEST_F (NetClientFaults, RetriesOfAStuckLookupShareOneThread)
{
    ASSERT_TRUE (corvane::VodedeBackgroundJobs::waitForAll (10000));
    const int threadsBefore = vodedetest::countThreads();
    auto resolver = std::make_shared<StuckResolver>();
    const auto lookups = [&]
    {
        std::lock_guard<std::mutex> g (resolver->lock);
        return resolver->calls;
    };
    int connected = 0, stuck = 0;

    {
        VodedeNetClient named;
        useStuckResolver (named, resolver);
        for (int i = 0; i < 40; ++i)
        {
            named.connect ("stuck-rig.local", 8713, "pw", 1);
            connected += named.status() == Status::Connecting ? 1 : 0;
        }
        ASSERT_TRUE (pumpUntil ([&] { return resolver->called(); }));
        pumpFor (100);
        stuck = vodedetest::countThreads() - threadsBefore;
        std::printf ("40 connects to a name whose lookup hangs: %d lookups, %d jobs, %+d threads\n", lookups(),
                     corvane::VodedeBackgroundJobs::pending(), stuck);
        EXPECT_EQ (connected, 40);
        EXPECT_EQ (lookups(), 1);
        EXPECT_EQ (corvane::VodedeBackgroundJobs::pending(), 1);
        EXPECT_LE (stuck, 2); // the lookup and the receive thread
    }
    // The client has gone; its lookup waits for the resolver.
    EXPECT_LE (vodedetest::countThreads(), threadsBefore + 1);

    resolver->release();
    EXPECT_TRUE (corvane::VodedeBackgroundJobs::waitForAll (10000));
    EXPECT_TRUE (pumpUntil ([&] { return vodedetest::countThreads() == threadsBefore; }));

    // A connect after the answer asks again.
    VodedeNetClient again;
    useStuckResolver (again, resolver);
    again.connect ("stuck-rig.local", 8713, "pw", 1);
    EXPECT_TRUE (pumpUntil ([&] { return again.status() == Status::NoResponse; }));
    EXPECT_EQ (lookups(), 2);
}

TEST_F (NetClientFaults, DisconnectDuringTheHandshakeIsPrompt)
{
    startRig ([] (UdpRigOptions& o) { o.answer = false; });
    double slowest = 0.0;

    // Each time 100 ms into an attempt of 700 ms.
    for (int round = 0; round < 3; ++round)
    {
        connect();
        pumpFor (100);
        ASSERT_TRUE (client.isThreadRunning());
        const auto t = Clock::now();
        client.disconnect();
        slowest = std::max (slowest, msSince (t));
        EXPECT_FALSE (client.isThreadRunning());
    }
    std::printf ("slowest Disconnect during the handshake: %.1f ms\n", slowest);
    if (! kSanitized)
    {
        EXPECT_LT (slowest, 300.0);
    }
}

TEST_F (NetClientFaults, ReceiveThreadShowsItsWholeName)
{
    startRig ([] (UdpRigOptions& o) { o.answer = false; });
    const auto before = vodedetest::taskIds();
    connect();
    const int tid = vodedetest::newTaskSince (before);
    ASSERT_NE (tid, 0);
    ASSERT_TRUE (pumpUntil (
        [&] { return vodedetest::taskName (tid) != vodedetest::taskName (static_cast<int> (getpid())); }, 2000));
    EXPECT_EQ (vodedetest::taskName (tid), client.getThreadName().toStdString());
}

TEST_F (NetClientFaults, OneStaleDuplicateLeavesTheBufferAlone)
{
    startRig ([] (UdpRigOptions& o) { o.startFrame = 500000000; });
    connectAndReceive();
    vodedetest::AudioPump pump (client);
    ASSERT_TRUE (pumpUntil ([&] { return pump.audibleFrames() > 4800; }));
    pumpFor (300);

    // A copy of a packet from 200000 frames ago, held up somewhere on the way.
    pump.resetDeepest();
    rig.sendBadDatagram (vodederig::BadDatagram::StaleDuplicate);
    pumpFor (500);
    std::printf ("deepest buffer around the stale duplicate: %u frames\n", pump.deepest());
    EXPECT_LT (pump.deepest(), corvane::VodedeDriftControl::resyncDepthInTargets * client.bufferTargetFrames());
    EXPECT_FALSE (pump.sawMarker());
    EXPECT_EQ (client.status(), Status::Receiving);
}

TEST_F (NetClientFaults, OnlyAStreamThatCanNeverPlayEndsTheWaitAfterAnAnswer)
{
    // Side by side, so that the handshake window is waited for once.
    const struct
    {
        const char* rig;
        std::function<void (UdpRigOptions&)> setup;
        Status after; // once the delayed rig plays, 8 s in
        bool told;    // the rig was sent an Unsubscribe
    } cases[] = {
        { "accepts, audio 8 s later", [] (UdpRigOptions& o) { o.audioAfterAcceptMs = 8000; }, Status::Receiving,
          false },
        { "accepts, never sends audio", [] (UdpRigOptions& o) { o.sendAudio = false; }, Status::Connecting, false },
        { "mono audio", [] (UdpRigOptions& o) { o.channels = 1; }, Status::NoResponse, true },
        { "a rate no hardware runs at",
          [] (UdpRigOptions& o)
          {
              o.claimedRate = 390000000;
              o.sendAccept = false;
          },
          Status::NoResponse, true },
    };
    constexpr size_t n = std::size (cases);
    RigUdpServer rigs[n];
    VodedeNetClient clients[n];
    for (size_t i = 0; i < n; ++i)
    {
        rigs[i].update (cases[i].setup);
        ASSERT_TRUE (rigs[i].startOnOwnLoopback());
        clients[i].connect (juce::String (rigs[i].address()), rigs[i].port(), {}, 1);
    }

    // The rig that starts late plays from its first packet on, into a buffer the audio side reads.
    vodedetest::AudioPump pump (clients[0]);
    ASSERT_TRUE (pumpUntil ([&] { return clients[0].status() == Status::Receiving; }, 30000));
    ASSERT_TRUE (pumpUntil ([&] { return pump.audibleFrames() > 4800; }));
    const auto sent = rigs[0].audioPacketsSent();
    const auto used = clients[0].packetsReceived();
    ASSERT_TRUE (pumpUntil ([&] { return rigs[0].audioPacketsSent() > sent + 100; }));
    // Abandoned, it used none of them; a busy or instrumented machine may drop some.
    EXPECT_GE (clients[0].packetsReceived() - used, 25u);

    for (size_t i = 0; i < n; ++i)
    {
        const auto& c = cases[i];
        if (c.after == Status::NoResponse)
        {
            EXPECT_TRUE (pumpUntil ([&] { return clients[i].status() == Status::NoResponse; })) << c.rig;
            EXPECT_TRUE (pumpUntil ([&] { return ! clients[i].isThreadRunning(); })) << c.rig;
            EXPECT_EQ (clients[i].packetsReceived(), 0u) << c.rig;
            EXPECT_NE (clients[i].sourceRate(), 390000000u) << c.rig;
        }
        else
        {
            EXPECT_EQ (clients[i].status(), c.after) << c.rig;
            EXPECT_TRUE (clients[i].isThreadRunning()) << c.rig;
            // Subscribed again every 2 s while it waited: at 0, 2, 4, 6 and 8 s.
            EXPECT_GE (rigs[i].count (UdpRigEvent::Kind::Subscribe), 4) << c.rig;
        }
        EXPECT_EQ (clients[i].isLive(), c.after == Status::Receiving) << c.rig;
        if (c.told)
        {
            EXPECT_TRUE (pumpUntil ([&] { return rigs[i].count (UdpRigEvent::Kind::Unsubscribe) == 1; })) << c.rig;
        }
        else
        {
            EXPECT_EQ (rigs[i].count (UdpRigEvent::Kind::Unsubscribe), 0) << c.rig;
        }
    }
}

TEST_F (NetClientFaults, FloodOfAnotherStreamLosesLittleOfOurs)
{
    // Bursts of 150 datagrams of another stream in front of each of ours, about 28,000 a second:
    // more than the system's default receive buffer holds at once.
    startRig ([] (UdpRigOptions& o) { o.floodBurst = 150; });
    const auto before = vodedetest::taskIds();
    connectAndReceive();
    const int tid = vodedetest::newTaskSince (before);
    ASSERT_NE (tid, 0);
    pumpFor (500);

    rig.resetWorstSendLate();
    const double heldUpBefore = vodedetest::taskHeldUpMs (tid);
    const auto sent = rig.audioPacketsSent();
    const auto received = client.packetsReceived();
    pumpFor (3000);
    const auto ours = client.packetsReceived() - received;
    const double loss = 1.0 - static_cast<double> (ours) / static_cast<double> (rig.audioPacketsSent() - sent);
    const double heldUpMs = vodedetest::taskHeldUpMs (tid) - heldUpBefore;
    const double rigLateMs = rig.worstSendLateMs();
    std::printf ("stream packets lost under the flood: %.1f %% (receive thread held up %.0f ms in 3 s, the rig's "
                 "sender up to %.0f ms late)\n",
                 100.0 * loss, heldUpMs, rigLateMs);
    EXPECT_GT (ours, 0u);

    // What is lost depends on the receive thread keeping up with the flood, which the scheduler
    // decides as much as the client. A thread held up for a tenth of the window could lose about
    // that share however sound the client is, and a rig's sender that fell 20 ms behind catches
    // up in a burst: either makes the run a report only, as does every sanitizer build, whose
    // threads run several times slower and unevenly. Otherwise loss near the bound is a fault.
    if (kSanitized || heldUpMs > 300.0 || rigLateMs > 20.0)
    {
        std::printf ("held up or sanitized: figure reported only\n");
        return;
    }
    // With the system's default buffer most of ours went: 80 to 90 %.
    EXPECT_LT (loss, 0.5);
}

//==============================================================================
// Datagrams applied straight to the client, as its receive thread applies them.

namespace
{
std::vector<uint8_t> stereoPacket (uint64_t start, uint32_t rate = 48000, uint16_t frames = 252)
{
    return vodederig::makeRigAudioPacket (1, start, rate, 2, frames, [] (uint64_t, int) { return 0.25f; });
}

void receive (VodedeNetClient& c, const std::vector<uint8_t>& d, bool handshaking = false)
{
    VodedeNetClientTestAccess::receive (c, d.data(), d.size(), handshaking, juce::Time::getMillisecondCounter());
}
} // namespace

TEST (NetClientDatagrams, OnlyRatesOfAudioHardwareAreUsed)
{
    const struct
    {
        uint32_t rate;
        bool used;
    } cases[] = { { 0, false },     { 7999, false },   { 8000, true },      { 48000, true },
                  { 768000, true }, { 768001, false }, { 390000000, false } };

    for (const auto& c : cases)
    {
        VodedeNetClient client;
        VodedeNetClientTestAccess::prepare (client, 1);
        receive (client, stereoPacket (100000, c.rate));
        EXPECT_EQ (client.packetsReceived(), c.used ? 1u : 0u) << c.rate;
        EXPECT_EQ (client.isLive(), c.used) << c.rate;
        EXPECT_EQ (client.sourceRate(), c.used ? c.rate : 0u) << c.rate;
    }
}

TEST (NetClientDatagrams, RestartNeedsARunOfPacketsFarBehind)
{
    VodedeNetClient client;
    VodedeNetClientTestAccess::prepare (client, 1);
    receive (client, stereoPacket (1000000));
    ASSERT_EQ (client.bufferDepthFrames(), 2652u);

    // Stale copies, however many, and stale packets out of order are dropped as late.
    for (int i = 0; i < 6; ++i)
        receive (client, stereoPacket (500000));
    receive (client, stereoPacket (600000));
    receive (client, stereoPacket (500252));
    receive (client, stereoPacket (1000252));
    EXPECT_EQ (client.bufferDepthFrames(), 2904u);

    // A rig counting from 0 again: its fourth packet in a row starts a fresh buffer.
    for (uint64_t start : { 0, 252, 504 })
        receive (client, stereoPacket (start));
    EXPECT_EQ (client.bufferDepthFrames(), 2904u);
    receive (client, stereoPacket (756));
    EXPECT_EQ (client.bufferDepthFrames(), 1008u); // primed by that packet: read position 0, head 1008
    EXPECT_TRUE (client.isLive());
}

TEST (NetClientDatagrams, AudioThreadHeldInsideTheBufferDelaysDisconnectOnlyByTheBound)
{
    VodedeNetClient client;
    VodedeNetClientTestAccess::prepare (client, 1);
    receive (client, stereoPacket (100000));
    auto* held = VodedeNetClientTestAccess::buffer (client);
    auto& busy = VodedeNetClientTestAccess::busyFlag (client);

    // An audio thread preempted inside its access: Disconnect waits its 200 steps, then goes on
    // and leaves the buffer in place for it.
    busy.store (true);
    auto done = std::async (std::launch::async, [&] { client.disconnect(); });
    const bool returned = done.wait_for (std::chrono::seconds (10)) == std::future_status::ready;
    EXPECT_TRUE (returned);
    EXPECT_EQ (client.status(), Status::Idle);
    EXPECT_EQ (held->latencyFrames(), 2652u); // still there, as the audio thread may read it

    busy.store (false);
    done.wait();
    // The next replacement sees the audio side out and frees it (ASan watches).
    VodedeNetClientTestAccess::prepare (client, 1);
    EXPECT_EQ (client.bufferDepthFrames(), 0u);
}
