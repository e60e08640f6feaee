#include "RigUdpServer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <random>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "RigNonFinite.h"
#include "net/VodedeNetClient.h"

namespace vodederig
{
using Clock = std::chrono::steady_clock;

namespace
{
std::string describe (const sockaddr_in& a)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop (AF_INET, &a.sin_addr, text, sizeof (text));
    return std::string (text) + ":" + std::to_string (ntohs (a.sin_port));
}

bool sameAddress (const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

uint32_t counterMs() { return juce::Time::getMillisecondCounter(); }

void sendDatagram (int fd, const sockaddr_in& to, const std::vector<uint8_t>& bytes)
{
    (void) ::sendto (fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*> (&to), sizeof (to));
}

int packetFrames (const UdpRigOptions& o) { return std::clamp (o.framesPerPacket, 1, 252); }

// The stream's signal: a sine at the clock's rate, with the non-finite frames asked for.
float streamSample (const UdpRigOptions& o, uint64_t frame)
{
    if (isNonFiniteFrame (frame, o.nonFiniteEvery))
        return nonFiniteSample (frame, o.nonFiniteEvery);
    const double cycles = std::fmod (static_cast<double> (frame) * o.sineHz / o.sampleRate, 1.0);
    return static_cast<float> (o.amplitude * std::sin (2.0 * M_PI * cycles));
}

//==============================================================================
// The stream's clock: frames produced since base, from firstFrame on. A restart, a new rate
// or a new clock error starts the count afresh, so the stream never jumps back in time
// unless a restart asks for it.
class StreamClock
{
public:
    StreamClock (const UdpRigOptions& o, Clock::time_point now)
        : base (now), firstFrame (o.startFrame), nextFrame (o.startFrame), rate (o.sampleRate), ppm (o.clockErrorPpm)
    {
    }

    void follow (const UdpRigOptions& o, bool restart, uint64_t restartFrame, Clock::time_point now)
    {
        if (restart || rate != o.sampleRate || ppm != o.clockErrorPpm)
        {
            firstFrame = restart ? restartFrame : nextFrame;
            nextFrame = firstFrame;
            base = now;
            rate = o.sampleRate;
            ppm = o.clockErrorPpm;
        }
    }

    // Hands over each packet of `frames` frames whose last frame the clock has reached by
    // now, in order: emit (first frame, how late it is produced in µs).
    template <typename Emit>
    void produce (const UdpRigOptions& o, Clock::time_point now, int frames, Emit&& emit)
    {
        const auto step = static_cast<uint64_t> (frames);
        const double seconds = std::chrono::duration<double> (now - base).count();
        const auto due = firstFrame + static_cast<uint64_t> (seconds * o.sampleRate * (1.0 + o.clockErrorPpm * 1e-6));

        for (; due >= nextFrame + step; nextFrame += step)
        {
            const double producedAt =
                static_cast<double> (nextFrame + step - firstFrame) / (o.sampleRate * (1.0 + o.clockErrorPpm * 1e-6));
            emit (nextFrame, static_cast<int64_t> ((seconds - producedAt) * 1e6));
        }
    }

    // The first frame of the packet it produces next.
    uint64_t next() const { return nextFrame; }

private:
    Clock::time_point base;
    uint64_t firstFrame;
    uint64_t nextFrame;
    uint32_t rate;
    double ppm;
};

//==============================================================================
struct Subscriber
{
    sockaddr_in addr;
    uint32_t streamId;
    Clock::time_point lastSubscribe;
    Clock::time_point takenOn;
};

// Who the rig serves, and its rules for taking a subscriber on and letting one go.
class Subscriptions
{
public:
    // Why a Subscribe from `from` carrying `password` is refused; 0 when it is served.
    uint16_t refusal (const UdpRigOptions& o, const sockaddr_in& from, const std::string& password) const
    {
        uint16_t reason = o.rejectReason;
        if (reason == 0 && password != o.password)
            reason = static_cast<uint16_t> (corvane::RejectReason::WrongPassword);
        const size_t wouldServe = subs.size() + (find (from) == subs.end() ? 1 : 0);
        if (reason == 0 && o.dawLimit >= 0 && wouldServe > static_cast<size_t> (o.dawLimit))
            reason = static_cast<uint16_t> (corvane::RejectReason::DawLimit);
        return reason;
    }

    // Serves `from` (again) from now on; true when it is a new subscriber.
    bool renew (const sockaddr_in& from, uint32_t streamId, Clock::time_point now)
    {
        const auto found = find (from);
        if (found == subs.end())
        {
            subs.push_back ({ from, streamId, now, now });
            return true;
        }
        auto& s = subs[static_cast<size_t> (found - subs.begin())];
        s.lastSubscribe = now;
        s.streamId = streamId;
        return false;
    }

    void drop (const sockaddr_in& from)
    {
        const auto found = find (from);
        if (found != subs.end())
            subs.erase (found);
    }

    // Lets go of those that have not subscribed again within the timeout.
    void expire (const UdpRigOptions& o, Clock::time_point now)
    {
        subs.erase (
            std::remove_if (subs.begin(), subs.end(),
                            [&] (const Subscriber& s)
                            { return now - s.lastSubscribe > std::chrono::milliseconds (o.subscriptionTimeoutMs); }),
            subs.end());
    }

    const std::vector<Subscriber>& all() const { return subs; }

private:
    std::vector<Subscriber>::const_iterator find (const sockaddr_in& from) const
    {
        return std::find_if (subs.begin(), subs.end(), [&] (const auto& s) { return sameAddress (s.addr, from); });
    }

    std::vector<Subscriber> subs;
};

//==============================================================================
// What happens to each audio packet on the way: loss, jitter, reorder, duplicates, and the
// malformed datagrams that follow some. One generator, seeded once and drawn in a fixed
// order, so that a seed replays the same run.
class Impairments
{
public:
    explicit Impairments (uint32_t seed) : rng (seed) {}

    struct Fate
    {
        bool lost = false;
        Clock::duration delay {};
        bool duplicate = false;
    };

    Fate draw (const UdpRigOptions& o, Clock::duration packetTime)
    {
        Fate f;
        if (o.lossPercent > 0.0 && percent (rng) < o.lossPercent)
        {
            f.lost = true;
            return f;
        }
        if (o.jitterMs > 0)
            f.delay += std::chrono::microseconds (static_cast<int64_t> (percent (rng) * 10.0 * o.jitterMs));
        if (o.reorderPercent > 0.0 && percent (rng) < o.reorderPercent)
            f.delay += 2 * packetTime + std::chrono::milliseconds (1);
        f.duplicate = o.duplicatePercent > 0.0 && percent (rng) < o.duplicatePercent;
        return f;
    }

    // The bad datagram to follow a packet that goes out, when one is due: after every
    // malformedEvery-th such packet, cycling through the kinds.
    std::optional<BadDatagram> malformedAfterPacket (const UdpRigOptions& o)
    {
        if (o.malformedEvery <= 0 || ++packetNumber % static_cast<uint64_t> (o.malformedEvery) != 0)
            return std::nullopt;
        return static_cast<BadDatagram> (badCycle++ % static_cast<int> (BadDatagram::Count));
    }

private:
    std::mt19937 rng;
    std::uniform_real_distribution<double> percent { 0.0, 100.0 };
    uint64_t packetNumber = 0;
    int badCycle = 0;
};

//==============================================================================
// Datagrams held until their time; those due at the same time leave in the order queued.
class SendQueue
{
public:
    void add (Clock::time_point when, const sockaddr_in& to, std::vector<uint8_t> bytes)
    {
        queue.emplace (when, Outgoing { to, std::move (bytes) });
    }

    void sendDue (int fd, Clock::time_point now)
    {
        while (! queue.empty() && queue.begin()->first <= now)
        {
            sendDatagram (fd, queue.begin()->second.to, queue.begin()->second.bytes);
            queue.erase (queue.begin());
        }
    }

private:
    struct Outgoing
    {
        sockaddr_in to;
        std::vector<uint8_t> bytes;
    };

    std::multimap<Clock::time_point, Outgoing> queue;
};
} // namespace

std::string nextOwnLoopbackAddress()
{
    // pids stay below 2^22; the count spreads further addresses of one process over the rest of
    // the 254^3 addresses whose bytes are neither 0 nor 255.
    static std::atomic<uint32_t> used { 0 };
    constexpr uint32_t span = 254u * 254u * 254u;
    const uint32_t key = (static_cast<uint32_t> (getpid()) + used.fetch_add (1) * 4194304u) % span;
    return "127." + std::to_string (1 + key / (254 * 254)) + "." + std::to_string (1 + key / 254 % 254) + "."
           + std::to_string (1 + key % 254);
}

//==============================================================================
RigUdpServer::RigUdpServer (UdpRigOptions options) : opts (std::move (options)) {}

RigUdpServer::~RigUdpServer() { stop(); }

bool RigUdpServer::start()
{
    if (running.load())
        return true;

    sockaddr_in a {};
    a.sin_family = AF_INET;
    {
        std::lock_guard<std::mutex> g (lock);
        a.sin_port = htons (static_cast<uint16_t> (opts.port));
        if (inet_pton (AF_INET, opts.address.c_str(), &a.sin_addr) != 1)
            return false;
    }

    fd = ::socket (AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;

    if (::bind (fd, reinterpret_cast<const sockaddr*> (&a), sizeof (a)) != 0)
    {
        ::close (fd);
        fd = -1;
        return false;
    }
    fcntl (fd, F_SETFL, fcntl (fd, F_GETFL) | O_NONBLOCK);

    running.store (true);
    worker = std::thread ([this] { serve(); });
    return true;
}

bool RigUdpServer::startOnOwnLoopback()
{
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        update ([] (UdpRigOptions& o) { o.address = nextOwnLoopbackAddress(); });
        if (start())
            return true;
    }
    return false;
}

void RigUdpServer::stop()
{
    running.store (false);
    if (worker.joinable())
        worker.join();
    if (fd >= 0)
        ::close (fd);
    fd = -1;
    subscribers.store (0);
}

std::string RigUdpServer::address() const
{
    std::lock_guard<std::mutex> g (lock);
    return opts.address;
}

int RigUdpServer::port() const
{
    std::lock_guard<std::mutex> g (lock);
    return opts.port;
}

UdpRigOptions RigUdpServer::optionsNow() const
{
    std::lock_guard<std::mutex> g (lock);
    return opts;
}

void RigUdpServer::update (const std::function<void (UdpRigOptions&)>& change)
{
    std::lock_guard<std::mutex> g (lock);
    change (opts);
}

void RigUdpServer::restartFrameCounter (uint64_t frame)
{
    std::lock_guard<std::mutex> g (lock);
    restartTo = frame;
    restartPending = true;
}

void RigUdpServer::sendBadDatagram (BadDatagram kind)
{
    std::lock_guard<std::mutex> g (lock);
    badQueue.push_back (kind);
}

std::vector<UdpRigEvent> RigUdpServer::events() const
{
    std::lock_guard<std::mutex> g (lock);
    return log;
}

int RigUdpServer::count (UdpRigEvent::Kind kind) const
{
    std::lock_guard<std::mutex> g (lock);
    return static_cast<int> (std::count_if (log.begin(), log.end(), [kind] (const auto& e) { return e.kind == kind; }));
}

//==============================================================================
class RigUdpServer::Session
{
public:
    explicit Session (RigUdpServer& server)
        : rig (server), o (server.optionsNow()), clock (o, Clock::now()), impairments (o.seed)
    {
    }

    // One turn of the serving loop; the wait for control datagrams paces it.
    void turn()
    {
        const auto requests = takeRequests();
        clock.follow (o, requests.restart, requests.restartFrame, Clock::now());

        if (awaitControl())
        {
            // Answer with the options as they are now: a test changes them and then at once
            // sends the Subscribe that must see the change.
            o = rig.optionsNow();
            receiveControl();
        }

        const auto now = Clock::now();
        subscriptions.expire (o, now);
        rig.subscribers.store (static_cast<int> (subscriptions.all().size()));

        produceAudio (now);
        queueRequestedBad (requests.bad, now);
        queue.sendDue (rig.fd, now);
    }

private:
    struct Requests
    {
        std::vector<BadDatagram> bad;
        bool restart = false;
        uint64_t restartFrame = 0;
    };

    // The options as they are now, and what tests asked of the rig since the last turn, in one look.
    Requests takeRequests()
    {
        Requests r;
        std::lock_guard<std::mutex> g (rig.lock);
        o = rig.opts;
        r.bad.swap (rig.badQueue);
        r.restart = rig.restartPending;
        r.restartFrame = rig.restartTo;
        rig.restartPending = false;
        return r;
    }

    // Waits up to 1 ms for a datagram to read.
    bool awaitControl() const
    {
        pollfd p {};
        p.fd = rig.fd;
        p.events = POLLIN;
        return ::poll (&p, 1, 1) > 0;
    }

    void receiveControl()
    {
        uint8_t buf[4096];
        sockaddr_in from {};
        socklen_t fromLen = sizeof (from);
        ssize_t n;
        while ((n = ::recvfrom (rig.fd, buf, sizeof (buf), 0, reinterpret_cast<sockaddr*> (&from), &fromLen)) >= 0)
        {
            corvane::VodedeCtrlMessage m;
            if (corvane::parseVodedeCtrl (buf, static_cast<size_t> (n), m))
            {
                if (m.type == corvane::VodedeCtrlType::Subscribe)
                    onSubscribe (m, from, Clock::now());
                else if (m.type == corvane::VodedeCtrlType::Unsubscribe)
                    onUnsubscribe (from);
            }
            fromLen = sizeof (from);
        }
    }

    void onSubscribe (const corvane::VodedeCtrlMessage& m, const sockaddr_in& from, Clock::time_point now)
    {
        const std::string pw (reinterpret_cast<const char*> (m.password), m.passwordLength);
        record ({ UdpRigEvent::Kind::Subscribe, counterMs(), describe (from), pw, m.streamId });

        if (! o.answer)
            return;

        if (const auto reason = subscriptions.refusal (o, from, pw); reason != 0)
        {
            sendDatagram (rig.fd, from, makeRigReject (reason));
            rig.rejects.fetch_add (1);
            subscriptions.drop (from);
            return;
        }

        if (subscriptions.renew (from, m.streamId, now) && o.sendAccept)
            sendDatagram (rig.fd, from, makeRigAccept (o.sampleRate, 2, static_cast<uint32_t> (o.framesPerPacket)));
    }

    void onUnsubscribe (const sockaddr_in& from)
    {
        record ({ UdpRigEvent::Kind::Unsubscribe, counterMs(), describe (from), {}, 0 });
        subscriptions.drop (from);
    }

    void record (UdpRigEvent e)
    {
        std::lock_guard<std::mutex> g (rig.lock);
        rig.log.push_back (std::move (e));
    }

    // Audio at the pace of the rig's clock. A rig that does not answer, or whose stream is
    // stalled, still runs its clock on.
    void produceAudio (Clock::time_point now)
    {
        const int fpp = packetFrames (o);
        const auto packetTime =
            std::chrono::microseconds (static_cast<int64_t> (1e6 * fpp / std::max (1u, o.sampleRate)));

        clock.produce (o, now, fpp,
                       [&] (uint64_t frame, int64_t lateUs)
                       {
                           if (lateUs > rig.worstLateUs.load())
                               rig.worstLateUs.store (lateUs);

                           if (o.answer && o.sendAudio)
                               for (const auto& s : subscriptions.all())
                                   if (now - s.takenOn >= std::chrono::milliseconds (o.audioAfterAcceptMs))
                                       sendPacket (s, frame, fpp, packetTime, now);
                       });
    }

    void sendPacket (const Subscriber& s, uint64_t frame, int fpp, Clock::duration packetTime, Clock::time_point now)
    {
        const auto frames = static_cast<uint16_t> (fpp);
        if (o.floodBurst > 0)
        {
            const auto other = makeRigOtherStreamPacket (s.streamId, frame, o.sampleRate, frames);
            for (int i = 0; i < o.floodBurst; ++i)
                sendDatagram (rig.fd, s.addr, other);
        }

        const auto packet = makeRigAudioPacket (static_cast<uint16_t> (s.streamId), frame,
                                                o.claimedRate != 0 ? o.claimedRate : o.sampleRate, o.channels, frames,
                                                [this] (uint64_t f, int) { return streamSample (o, f); });
        rig.packetsSent.fetch_add (1);

        const auto fate = impairments.draw (o, packetTime);
        if (fate.lost)
            return;

        auto when = now + fate.delay;
        // Delayed, yet in order, as on a Wi-Fi link: never ahead of the packet before.
        if (o.jitterKeepsOrder && when < lastAudioDue)
            when = lastAudioDue;
        lastAudioDue = when;
        queue.add (when, s.addr, packet);
        if (fate.duplicate)
            queue.add (when + std::chrono::milliseconds (1), s.addr, packet);

        // A bad datagram right behind its packet, over the same frames: taken, it would
        // replace them with markers.
        if (const auto kind = impairments.malformedAfterPacket (o))
            queue.add (when, s.addr, makeRigBadDatagram (*kind, s.streamId, frame, o.sampleRate, o.framesPerPacket));
    }

    // Bad datagrams a test asked for go to every subscriber at once, over the frames of the
    // packet produced last.
    void queueRequestedBad (const std::vector<BadDatagram>& bad, Clock::time_point now)
    {
        const auto fpp = static_cast<uint64_t> (packetFrames (o));
        const uint64_t start = clock.next() >= fpp ? clock.next() - fpp : 0;
        for (auto kind : bad)
            for (const auto& s : subscriptions.all())
                queue.add (now, s.addr, makeRigBadDatagram (kind, s.streamId, start, o.sampleRate, o.framesPerPacket));
    }

    RigUdpServer& rig;
    UdpRigOptions o;
    StreamClock clock;
    Subscriptions subscriptions;
    Impairments impairments;
    SendQueue queue;
    Clock::time_point lastAudioDue {};
};

void RigUdpServer::serve()
{
    Session session (*this);
    while (running.load())
        session.turn();
}

} // namespace vodederig
