#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RigDatagrams.h"

namespace vodederig
{

// How the rig's UDP end behaves. Every field may be changed while it runs (RigUdpServer::update).
struct UdpRigOptions
{
    std::string address = "127.0.0.1"; // any 127.0.0.0/8 address, so tests can each have the port
    int port = 8713;

    std::string password;      // a Subscribe must carry exactly these bytes
    int dawLimit = -1;         // subscriptions served at once, checked at every Subscribe; below 0: no limit
    uint16_t rejectReason = 0; // non-zero: refuse every Subscribe with this reason
    bool answer = true;        // false: count Subscribes, answer nothing, send nothing
    bool sendAccept = true;    // a new subscription gets an Accept before its audio
    bool sendAudio = true;     // false: the stream stalls (its clock runs on) until set again
    int subscriptionTimeoutMs = 5000;
    // A new subscription's audio starts this long after it was taken on.
    int audioAfterAcceptMs = 0;

    uint32_t sampleRate = 48000;
    uint32_t claimedRate = 0;   // non-zero: the rate the packets state, while the clock runs at sampleRate
    uint16_t channels = 2;      // samples per frame in the stream's packets
    int framesPerPacket = 252;  // stereo frames, 1 to 252
    double clockErrorPpm = 0.0; // the rig's clock against the nominal rate
    uint64_t startFrame = 0;    // frame index of the first frame the rig produces
    double sineHz = 440.0;
    float amplitude = 0.5f;

    int jitterMs = 0;              // each packet leaves up to this much late
    bool jitterKeepsOrder = false; // jitter never lets a packet overtake the one before
    double lossPercent = 0.0;      // packets never sent
    double duplicatePercent = 0.0;
    double reorderPercent = 0.0; // packets held back behind the next ones
    int malformedEvery = 0;      // after every n-th audio packet one bad datagram, cycling through kinds
    int floodBurst = 0;          // well-formed datagrams of another stream sent in front of each audio packet
    uint32_t nonFiniteEvery = 0; // every n-th frame NaN, +inf, −inf in turn (RigNonFinite.h)
    uint32_t seed = 1;
};

struct UdpRigEvent
{
    enum class Kind
    {
        Subscribe,
        Unsubscribe
    };

    Kind kind;
    uint32_t timeMs;      // juce::Time::getMillisecondCounter at receipt
    std::string from;     // sender address:port
    std::string password; // Subscribe only
    uint32_t streamId;    // Subscribe only
};

// A loopback address of this process's own (derived from its pid and a per-process count), so
// that parallel tests each have port 8713 without meeting.
std::string nextOwnLoopbackAddress();

// The rig's UDP end, in a thread of its own.
class RigUdpServer
{
public:
    explicit RigUdpServer (UdpRigOptions options = {});
    ~RigUdpServer();

    // Binds and starts serving; false when the address is taken or unusable.
    bool start();
    // Binds to an own loopback address (trying a few), rewriting options.address.
    bool startOnOwnLoopback();
    void stop();

    std::string address() const;
    int port() const;

    void update (const std::function<void (UdpRigOptions&)>& change);
    // Counts the stream's frames from `frame` again, as a restarted rig does.
    void restartFrameCounter (uint64_t frame = 0);
    void sendBadDatagram (BadDatagram kind);

    std::vector<UdpRigEvent> events() const;
    int count (UdpRigEvent::Kind kind) const;
    int subscriberCount() const { return subscribers.load(); }
    uint64_t audioPacketsSent() const { return packetsSent.load(); }
    uint64_t rejectsSent() const { return rejects.load(); }
    // How far behind the stream's clock the sending thread has fallen at worst, in ms: on a
    // loaded machine the scheduler, not the rig, decides when packets leave.
    double worstSendLateMs() const { return worstLateUs.load() / 1000.0; }
    void resetWorstSendLate() { worstLateUs.store (0); }

private:
    // One run of the serving thread: its clock, subscribers, impairments and send queue.
    class Session;

    void serve();
    UdpRigOptions optionsNow() const;

    mutable std::mutex lock;
    UdpRigOptions opts;
    std::vector<UdpRigEvent> log;
    std::vector<BadDatagram> badQueue;
    uint64_t restartTo = 0;
    bool restartPending = false;

    int fd = -1;
    std::atomic<bool> running { false };
    std::atomic<int> subscribers { 0 };
    std::atomic<uint64_t> packetsSent { 0 };
    std::atomic<uint64_t> rejects { 0 };
    std::atomic<int64_t> worstLateUs { 0 };
    std::thread worker;
};

} // namespace vodederig
