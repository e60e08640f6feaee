#include "RigUdpServer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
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

RigUdpServer::~RigUdpServer()
{
    stop();
}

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
void RigUdpServer::serve()
{
    struct Subscriber
    {
        sockaddr_in addr;
        uint32_t streamId;
        Clock::time_point lastSubscribe;
    };

    struct Outgoing
    {
        sockaddr_in to;
        std::vector<uint8_t> bytes;
    };

    std::vector<Subscriber> subs;
    std::multimap<Clock::time_point, Outgoing> queue;
    UdpRigOptions o;
    {
        std::lock_guard<std::mutex> g (lock);
        o = opts;
    }

    std::mt19937 rng (o.seed);
    std::uniform_real_distribution<double> percent (0.0, 100.0);

    // The stream's clock: frames produced since clockBase, from frameBase on.
    auto clockBase = Clock::now();
    uint64_t frameBase = o.startFrame;
    uint64_t nextFrame = frameBase;
    uint32_t clockRate = o.sampleRate;
    double clockPpm = o.clockErrorPpm;
    uint64_t packetNumber = 0;
    int badCycle = 0;

    const auto sendNow = [this] (const sockaddr_in& to, const std::vector<uint8_t>& bytes)
    {
        (void) ::sendto (fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*> (&to), sizeof (to));
    };

    const auto sine = [&o] (uint64_t frame, int)
    {
        if (isNonFiniteFrame (frame, o.nonFiniteEvery))
            return nonFiniteSample (frame, o.nonFiniteEvery);
        const double cycles = std::fmod (static_cast<double> (frame) * o.sineHz / o.sampleRate, 1.0);
        return static_cast<float> (o.amplitude * std::sin (2.0 * M_PI * cycles));
    };
    const auto makeBad = [&] (BadDatagram kind, const Subscriber& s, uint64_t start)
    { return makeRigBadDatagram (kind, s.streamId, start, o.sampleRate, o.framesPerPacket); };

    while (running.load())
    {
        std::vector<BadDatagram> bad;
        bool restart = false;
        uint64_t restartFrame = 0;
        {
            std::lock_guard<std::mutex> g (lock);
            o = opts;
            bad.swap (badQueue);
            restart = restartPending;
            restartFrame = restartTo;
            restartPending = false;
        }

        auto now = Clock::now();
        if (restart || clockRate != o.sampleRate || clockPpm != o.clockErrorPpm)
        {
            frameBase = restart ? restartFrame : nextFrame;
            nextFrame = frameBase;
            clockBase = now;
            clockRate = o.sampleRate;
            clockPpm = o.clockErrorPpm;
        }

        pollfd p {};
        p.fd = fd;
        p.events = POLLIN;
        if (::poll (&p, 1, 1) > 0)
        {
            // Answer with the options as they are now: a test changes them and then at once
            // sends the Subscribe that must see the change.
            {
                std::lock_guard<std::mutex> g (lock);
                o = opts;
            }
            uint8_t buf[4096];
            sockaddr_in from {};
            socklen_t fromLen = sizeof (from);
            ssize_t n;
            while ((n = ::recvfrom (fd, buf, sizeof (buf), 0, reinterpret_cast<sockaddr*> (&from), &fromLen)) >= 0)
            {
                corvane::VodedeCtrlMessage m;
                if (corvane::parseVodedeCtrl (buf, static_cast<size_t> (n), m))
                {
                    now = Clock::now();
                    auto found = std::find_if (subs.begin(), subs.end(), [&] (const auto& s) { return sameAddress (s.addr, from); });

                    if (m.type == corvane::VodedeCtrlType::Subscribe)
                    {
                        const std::string pw (reinterpret_cast<const char*> (m.password), m.passwordLength);
                        {
                            std::lock_guard<std::mutex> g (lock);
                            log.push_back ({ UdpRigEvent::Kind::Subscribe, counterMs(), describe (from), pw, m.streamId });
                        }

                        if (o.answer)
                        {
                            uint16_t reason = o.rejectReason;
                            if (reason == 0 && pw != o.password)
                                reason = static_cast<uint16_t> (corvane::RejectReason::WrongPassword);
                            const size_t wouldServe = subs.size() + (found == subs.end() ? 1 : 0);
                            if (reason == 0 && o.dawLimit >= 0 && wouldServe > static_cast<size_t> (o.dawLimit))
                                reason = static_cast<uint16_t> (corvane::RejectReason::DawLimit);

                            if (reason != 0)
                            {
                                sendNow (from, makeRigReject (reason));
                                rejects.fetch_add (1);
                                if (found != subs.end())
                                    subs.erase (found);
                            }
                            else
                            {
                                if (found == subs.end())
                                {
                                    subs.push_back ({ from, m.streamId, now });
                                    found = subs.end() - 1;
                                    if (o.sendAccept)
                                        sendNow (from, makeRigAccept (o.sampleRate, 2, static_cast<uint32_t> (o.framesPerPacket)));
                                }
                                found->lastSubscribe = now;
                                found->streamId = m.streamId;
                            }
                        }
                    }
                    else if (m.type == corvane::VodedeCtrlType::Unsubscribe)
                    {
                        {
                            std::lock_guard<std::mutex> g (lock);
                            log.push_back ({ UdpRigEvent::Kind::Unsubscribe, counterMs(), describe (from), {}, 0 });
                        }
                        if (found != subs.end())
                            subs.erase (found);
                    }
                }
                fromLen = sizeof (from);
            }
        }

        now = Clock::now();
        subs.erase (std::remove_if (subs.begin(), subs.end(),
                                    [&] (const Subscriber& s)
                                    {
                                        return now - s.lastSubscribe > std::chrono::milliseconds (o.subscriptionTimeoutMs);
                                    }),
                    subs.end());
        subscribers.store (static_cast<int> (subs.size()));

        // Audio at the pace of the rig's clock.
        const int fpp = std::clamp (o.framesPerPacket, 1, 252);
        const double seconds = std::chrono::duration<double> (now - clockBase).count();
        const auto due = frameBase + static_cast<uint64_t> (seconds * o.sampleRate * (1.0 + o.clockErrorPpm * 1e-6));
        const auto packetTime = std::chrono::microseconds (static_cast<int64_t> (1e6 * fpp / std::max (1u, o.sampleRate)));

        while (due >= nextFrame + static_cast<uint64_t> (fpp))
        {
            const double producedAt = static_cast<double> (nextFrame + static_cast<uint64_t> (fpp) - frameBase)
                                      / (o.sampleRate * (1.0 + o.clockErrorPpm * 1e-6));
            const auto lateUs = static_cast<int64_t> ((seconds - producedAt) * 1e6);
            if (lateUs > worstLateUs.load())
                worstLateUs.store (lateUs);

            if (o.answer && o.sendAudio)
            {
                for (const auto& s : subs)
                {
                    if (o.floodBurst > 0)
                    {
                        const auto other = makeRigOtherStreamPacket (s.streamId, nextFrame, o.sampleRate, static_cast<uint16_t> (fpp));
                        for (int i = 0; i < o.floodBurst; ++i)
                            sendNow (s.addr, other);
                    }

                    const auto packet = makeRigAudioPacket (static_cast<uint16_t> (s.streamId), nextFrame,
                                                            o.claimedRate != 0 ? o.claimedRate : o.sampleRate, o.channels,
                                                            static_cast<uint16_t> (fpp), sine);
                    packetsSent.fetch_add (1);
                    if (o.lossPercent > 0.0 && percent (rng) < o.lossPercent)
                        continue;

                    auto when = now;
                    if (o.jitterMs > 0)
                        when += std::chrono::microseconds (static_cast<int64_t> (percent (rng) * 10.0 * o.jitterMs));
                    if (o.reorderPercent > 0.0 && percent (rng) < o.reorderPercent)
                        when += 2 * packetTime + std::chrono::milliseconds (1);

                    queue.emplace (when, Outgoing { s.addr, packet });
                    if (o.duplicatePercent > 0.0 && percent (rng) < o.duplicatePercent)
                        queue.emplace (when + std::chrono::milliseconds (1), Outgoing { s.addr, packet });

                    // A bad datagram right behind its packet, over the same frames: taken, it
                    // would replace them with markers.
                    if (o.malformedEvery > 0 && ++packetNumber % static_cast<uint64_t> (o.malformedEvery) == 0)
                    {
                        const auto kind = static_cast<BadDatagram> (badCycle++ % static_cast<int> (BadDatagram::Count));
                        queue.emplace (when, Outgoing { s.addr, makeBad (kind, s, nextFrame) });
                    }
                }
            }
            nextFrame += static_cast<uint64_t> (fpp);
        }

        for (auto kind : bad)
            for (const auto& s : subs)
                queue.emplace (now, Outgoing { s.addr, makeBad (kind, s, nextFrame >= static_cast<uint64_t> (fpp) ? nextFrame - static_cast<uint64_t> (fpp) : 0) });

        while (! queue.empty() && queue.begin()->first <= now)
        {
            sendNow (queue.begin()->second.to, queue.begin()->second.bytes);
            queue.erase (queue.begin());
        }
    }
}

} // namespace vodederig
