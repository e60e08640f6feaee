#include "net/VodedeNetClient.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include "net/VodedeAddrInfo.h"
#include "plugin/VodedeBackgroundJobs.h"

namespace corvane
{

//==============================================================================
namespace
{
void putCtrlHeader (uint8_t* out, uint16_t type)
{
    ctrldetail::putU32 (out, kVodedeCtrlMagic);
    ctrldetail::putU16 (out + 4, kVodedeWireVersion);
    ctrldetail::putU16 (out + 6, type);
}
} // namespace

size_t writeVodedeSubscribe (uint8_t* out, size_t capacity, const uint8_t* password, size_t passwordLength,
                             uint32_t streamId)
{
    if (passwordLength > kVodedeMaxPasswordBytes)
        return 0;

    const size_t total = 10 + passwordLength + (streamId > 1 ? 2 : 0);
    if (out == nullptr || capacity < total || (passwordLength > 0 && password == nullptr))
        return 0;

    putCtrlHeader (out, VodedeCtrlType::Subscribe);
    ctrldetail::putU16 (out + 8, static_cast<uint16_t> (passwordLength));

    if (passwordLength > 0)
        std::memcpy (out + 10, password, passwordLength);

    if (streamId > 1)
        ctrldetail::putU16 (out + 10 + passwordLength, static_cast<uint16_t> (streamId));

    return total;
}

size_t writeVodedeUnsubscribe (uint8_t* out, size_t capacity)
{
    if (out == nullptr || capacity < 8)
        return 0;

    putCtrlHeader (out, VodedeCtrlType::Unsubscribe);
    return 8;
}

bool parseVodedeCtrl (const uint8_t* data, size_t length, VodedeCtrlMessage& message)
{
    if (data == nullptr || length < 8 || ctrldetail::getU32 (data) != kVodedeCtrlMagic
        || ctrldetail::getU16 (data + 4) != kVodedeWireVersion)
        return false;

    VodedeCtrlMessage decoded;
    decoded.type = ctrldetail::getU16 (data + 6);

    switch (decoded.type)
    {
        case VodedeCtrlType::Subscribe:
        {
            if (length < 10)
                return false;

            const size_t n = ctrldetail::getU16 (data + 8);
            if (n > kVodedeMaxPasswordBytes)
                return false;

            if (length == 12 + n)
            {
                const uint16_t stream = ctrldetail::getU16 (data + 10 + n);
                if (stream == 0)
                    return false;
                decoded.streamId = stream;
            }
            else if (length != 10 + n)
            {
                return false;
            }

            decoded.passwordLength = n;
            decoded.password = n > 0 ? data + 10 : nullptr;
            break;
        }

        case VodedeCtrlType::Unsubscribe:
            if (length != 8)
                return false;
            break;

        case VodedeCtrlType::Accept:
            if (length != 20)
                return false;
            decoded.acceptA = ctrldetail::getU32 (data + 8);
            decoded.acceptB = ctrldetail::getU32 (data + 12);
            decoded.acceptC = ctrldetail::getU32 (data + 16);
            break;

        case VodedeCtrlType::Reject:
            if (length != 10)
                return false;
            decoded.reason = ctrldetail::getU16 (data + 8);
            break;

        default:
            return false;
    }

    message = decoded;
    return true;
}

bool parseVodedeNetPacket (const uint8_t* data, size_t length, VodedeNetHeader& header, const float*& samples,
                           size_t& sampleCount)
{
    if (data == nullptr || length < kVodedeNetHeaderBytes)
        return false;

    if (detail::getU32 (data) != kVodedeAudioMagic || detail::getU16 (data + 4) != kVodedeWireVersion)
        return false;

    VodedeNetHeader decoded;
    decoded.magic = kVodedeAudioMagic;
    decoded.version = kVodedeWireVersion;
    decoded.streamTag = detail::getU16 (data + 6);
    decoded.aux = detail::getU32 (data + 8);
    decoded.startFrame = detail::getU64 (data + 12);
    decoded.sampleRate = detail::getU32 (data + 20);
    decoded.channels = detail::getU16 (data + 24);
    decoded.frames = detail::getU16 (data + 26);

    const uint64_t count = static_cast<uint64_t> (decoded.channels) * decoded.frames;
    if (static_cast<uint64_t> (length) != kVodedeNetHeaderBytes + 4 * count)
        return false;

    header = decoded;
    samples = count > 0 ? reinterpret_cast<const float*> (data + kVodedeNetHeaderBytes) : nullptr;
    sampleCount = static_cast<size_t> (count);
    return true;
}

uint32_t vodedeNetStreamId (const VodedeNetHeader& header)
{
    const uint32_t id = header.streamTag & 0xffu;
    return id == 0 ? 1 : id;
}

} // namespace corvane

namespace corvane::vodede
{

//==============================================================================
namespace
{
constexpr uint32_t kEndpointWaitMs = 700;
constexpr uint32_t kHandshakeWindowMs = 6000;
constexpr uint32_t kResubscribeMs = 2000;
constexpr uint32_t kStallMs = 2000;
constexpr int kReceiveWaitMs = 20;
constexpr size_t kReceiveBytes = 2048;
constexpr size_t kSubscribeBytes = 300;
constexpr size_t kUnsubscribeBytes = 16;
constexpr int kStopThreadMs = 2000;
// Room for a burst of datagrams while the receive thread is not scheduled: about 2 s of the
// stream, or a few thousand datagrams of other streams in front of it. The system may cap it.
constexpr int kSocketReceiveBytes = 4 * 1024 * 1024;
// Consecutive packets, each far behind the read position and further on than the one before,
// that show a rig counting its frames afresh.
constexpr int kRestartEvidence = 4;

uint32_t nowMs() { return juce::Time::getMillisecondCounter(); }

// True once now has reached the deadline, by unsigned 32-bit difference so that the
// counter's wrap does no harm.
bool reached (uint32_t now, uint32_t deadline) { return static_cast<uint32_t> (now - deadline) < 0x80000000u; }

void setNonBlocking (int fd)
{
    const int flags = fcntl (fd, F_GETFL);
    if (flags >= 0)
        fcntl (fd, F_SETFL, flags | O_NONBLOCK);
}

// True when a datagram is waiting. A pending socket error (the rig's host answering with
// "port unreachable" once the rig has quit) is read and so cleared: left there, it would end
// every later poll at once and the thread would spin.
bool waitReadable (int fd, int timeoutMs)
{
    pollfd p {};
    p.fd = fd;
    p.events = POLLIN;
    if (poll (&p, 1, timeoutMs) < 1)
        return false;

    if ((p.revents & POLLIN) != 0)
        return true;

    if ((p.revents & (POLLERR | POLLHUP)) != 0)
    {
        int error = 0;
        socklen_t length = sizeof (error);
        (void) getsockopt (fd, SOL_SOCKET, SO_ERROR, &error, &length);
    }
    return false;
}

std::vector<VodedeNetClient::Endpoint> resolve (const std::string& host, int port, int flags)
{
    addrinfo hints {};
    hints.ai_flags = flags;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;

    std::vector<VodedeNetClient::Endpoint> found;
    addrinfo* results = nullptr;
    if (vodedeGetAddrInfo (host.c_str(), std::to_string (port).c_str(), &hints, &results) != 0 || results == nullptr)
        return found;

    for (auto* r = results; r != nullptr; r = r->ai_next)
    {
        if (r->ai_addr == nullptr || r->ai_addrlen == 0 || r->ai_addrlen > sizeof (sockaddr_storage))
            continue;

        VodedeNetClient::Endpoint e;
        std::memcpy (&e.addr, r->ai_addr, r->ai_addrlen);
        e.addrLen = r->ai_addrlen;
        e.family = r->ai_family;
        found.push_back (e);
    }
    freeaddrinfo (results);
    return found;
}
} // namespace

// One name lookup, shared by the job that runs it and the connections that wait for it, so that
// a lookup that outlives its connection (or its client) writes only into this.
struct VodedeNetClient::Lookup
{
    std::vector<Endpoint> endpoints; // written by the job before done is raised
    std::atomic<bool> done { false };
};

std::shared_ptr<VodedeNetClient::Lookup> VodedeNetClient::lookUp (const std::shared_ptr<const NameLookup>& resolver,
                                                                  const std::string& name, int portNumber)
{
    // The lookups not yet answered, process-wide. A resolver that hangs then holds one thread per
    // name, however often and from however many instances the name is asked for; a retry gets
    // the answer of the lookup under way. Never freed: a lookup left running at exit still
    // reports here.
    using Key = std::tuple<const NameLookup*, std::string, int>;
    struct InFlight
    {
        std::mutex lock;
        std::map<Key, std::shared_ptr<Lookup>> lookups;
    };
    static auto* const inFlight = new InFlight();

    const Key key { resolver.get(), name, portNumber };
    const std::lock_guard<std::mutex> g (inFlight->lock);
    if (const auto it = inFlight->lookups.find (key); it != inFlight->lookups.end())
        return it->second;

    auto result = std::make_shared<Lookup>();
    // Also what a lookup that threw ends with: no address, as for a name that did not resolve, and
    // the next connect asks again.
    const auto finish = [result, key]
    {
        const std::lock_guard<std::mutex> done (inFlight->lock);
        result->done.store (true, std::memory_order_release);
        inFlight->lookups.erase (key);
    };
    const bool started = VodedeBackgroundJobs::start (
        [result, resolver, key, finish]
        {
            result->endpoints = (*resolver) (std::get<1> (key), std::get<2> (key));
            finish();
        },
        finish);
    if (! started)
        return nullptr;

    inFlight->lookups.emplace (key, result);
    return result;
}

VodedeNetClient::VodedeNetClient()
    // Linux shows a thread name of at most 15 characters.
    : juce::Thread ("vodede-net-recv"),
      nameLookup (
          []
          {
              static const auto system = std::make_shared<const NameLookup> (
                  [] (const std::string& name, int portNumber) { return resolve (name, portNumber, 0); });
              return system;
          }())
{
}

VodedeNetClient::~VodedeNetClient()
{
    disconnect();

    // An audio thread still inside a retired buffer belongs to a host that destroys the plug-in
    // while processing it; leaking the buffer is the one outcome that cannot crash it.
    if (! retired.empty() && ! bufferHandOver.retire())
        for (auto& buffer : retired)
            (void) buffer.release();
}

void VodedeNetClient::connect (const juce::String& hostName, int portNumber, const juce::String& pass, uint32_t stream)
{
    disconnect();

    host = hostName.trim();
    port = portNumber;
    password = pass;
    streamId = stream == 0 ? 1 : stream;
    endpoints.clear();
    packetCount.store (0, std::memory_order_relaxed);

    if (host.isEmpty() || port < 1)
    {
        currentStatus.store (Status::Idle, std::memory_order_relaxed);
        return;
    }

    // A numeric address is only parsed, never looked up. A name goes to the resolver on a
    // background job, which can take seconds; the receive thread waits for its answer.
    endpoints = resolve (host.toStdString(), port, AI_NUMERICHOST | AI_NUMERICSERV);
    if (endpoints.empty())
    {
        lookup = lookUp (nameLookup, host.toStdString(), port);
        if (lookup == nullptr)
        {
            // No thread for the lookup: as a name that did not resolve.
            currentStatus.store (Status::NoResponse, std::memory_order_relaxed);
            return;
        }
    }

    replaceBuffer (std::make_unique<VodedeJitterBuffer> (kCapacityFrames, kChannels, kTargetDepthFrames));
    currentStatus.store (Status::Connecting, std::memory_order_relaxed);
    if (! startThread (juce::Thread::Priority::normal))
    {
        // No receive thread: nothing will answer this connection.
        replaceBuffer (nullptr);
        lookup.reset();
        currentStatus.store (Status::NoResponse, std::memory_order_relaxed);
    }
}

void VodedeNetClient::disconnect()
{
    if (isThreadRunning())
    {
        const int s = activeSocket.load();
        if (s >= 0)
        {
            uint8_t message[kUnsubscribeBytes];
            if (const auto n = writeVodedeUnsubscribe (message, sizeof (message)); n > 0)
                (void) ::send (s, message, n, 0);
        }
        signalThreadShouldExit();
    }

    stopThread (kStopThreadMs);

    replaceBuffer (nullptr);
    closeSocket();
    endpoints.clear();
    lookup.reset(); // a lookup still running finishes on its own, unheard
    currentStatus.store (Status::Idle, std::memory_order_relaxed);
}

void VodedeNetClient::replaceBuffer (std::unique_ptr<VodedeJitterBuffer> next)
{
    // Once the hand-over is through, no audio access can reach the old buffer. An access still
    // open after the bound (an audio thread preempted inside it) may still hold the old buffer:
    // it is kept, and freed at a later replacement that sees the audio side out.
    const bool audioLeft = bufferHandOver.retire();
    std::unique_ptr<VodedeJitterBuffer> old (jitter.exchange (next.release()));

    if (audioLeft)
        retired.clear();
    else if (old != nullptr)
        retired.push_back (std::move (old));
}

void VodedeNetClient::closeSocket()
{
    const int s = activeSocket.exchange (-1);
    if (s >= 0)
        ::close (s);
}

size_t VodedeNetClient::writeSubscribe (uint8_t* out, size_t capacity) const
{
    return writeVodedeSubscribe (out, capacity, reinterpret_cast<const uint8_t*> (password.toRawUTF8()),
                                 password.getNumBytesAsUTF8(), streamId);
}

//==============================================================================
int VodedeNetClient::pull (float* out, int frames)
{
    const VodedeHandOver::Bracket bracket (bufferHandOver);
    auto* buffer = bracket ? jitter.load (std::memory_order_acquire) : nullptr;
    if (buffer == nullptr || frames < 1)
        return 0;

    return static_cast<int> (buffer->pull (out, static_cast<uint32_t> (frames)));
}

void VodedeNetClient::resyncBuffer() { resyncBuffer (kTargetDepthFrames); }

void VodedeNetClient::resyncBuffer (uint32_t targetFrames)
{
    const VodedeHandOver::Bracket bracket (bufferHandOver);
    if (auto* buffer = bracket ? jitter.load (std::memory_order_acquire) : nullptr)
        buffer->resync (targetFrames);
}

uint32_t VodedeNetClient::bufferDepthFrames() const
{
    uint64_t depth = 0;
    {
        const VodedeHandOver::Bracket bracket (bufferHandOver);
        if (auto* buffer = bracket ? jitter.load (std::memory_order_acquire) : nullptr)
            depth = buffer->latencyFrames();
    }

    // Saturate rather than wrap: a rig that jumps far ahead must read as too deep, never shallow.
    return depth > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t> (depth);
}

//==============================================================================
void VodedeNetClient::useAudioPacket (const VodedeNetHeader& header, const float* samples, uint32_t now)
{
    // A run of packets far behind the read position comes from a rig that restarted its frame
    // counter: every frame of it would be dropped as late for as long as the rig had run before,
    // so a fresh buffer starts, primed by the packet that completes the run. One such packet
    // alone is a stale duplicate and is dropped as late.
    if (header.frames > 0)
    {
        const uint64_t readPos = jitter.load()->readPosition();
        if (readPos > header.startFrame && readPos - header.startFrame > kCapacityFrames)
        {
            staleRun = staleRun > 0 && header.startFrame > lastStaleStart ? staleRun + 1 : 1;
            lastStaleStart = header.startFrame;
        }
        else
        {
            staleRun = 0;
        }

        if (staleRun >= kRestartEvidence)
        {
            staleRun = 0;
            replaceBuffer (std::make_unique<VodedeJitterBuffer> (kCapacityFrames, kChannels, kTargetDepthFrames));
        }
    }

    jitter.load()->push (header.startFrame, samples, header.frames);
    packetCount.fetch_add (1, std::memory_order_relaxed);
    sourceRateHz.store (header.sampleRate, std::memory_order_relaxed);
    live.store (true);
    currentStatus.store (Status::Receiving, std::memory_order_relaxed);
    lastUsedMs = now;
    usedAny = true;
}

VodedeNetClient::Datagram VodedeNetClient::handleDatagram (const uint8_t* data, size_t length, bool handshaking,
                                                           uint32_t now)
{
    VodedeNetHeader header;
    const float* samples = nullptr;
    size_t sampleCount = 0;
    if (parseVodedeNetPacket (data, length, header, samples, sampleCount))
    {
        if (vodedeNetStreamId (header) != streamId)
            return Datagram::Ignored;

        // Audio of another shape or rate cannot be played; the rig answered all the same.
        if (header.channels == kChannels && header.sampleRate >= kMinSampleRate && header.sampleRate <= kMaxSampleRate)
            useAudioPacket (header, samples, now);
        else
            unplayableSeen = true;
        return Datagram::Answered;
    }

    VodedeCtrlMessage message;
    if (! parseVodedeCtrl (data, length, message))
        return Datagram::Ignored;

    if (message.type == VodedeCtrlType::Accept)
    {
        if (handshaking)
            currentStatus.store (Status::Connecting, std::memory_order_relaxed);
        return Datagram::Answered;
    }

    if (message.type != VodedeCtrlType::Reject)
        return Datagram::Ignored;

    const bool wrongPassword = message.reason == static_cast<uint16_t> (RejectReason::WrongPassword);
    const bool dawLimit = message.reason == static_cast<uint16_t> (RejectReason::DawLimit);

    if (handshaking)
    {
        if (! wrongPassword && ! dawLimit)
            return Datagram::Rejected;
    }
    else
    {
        live.store (false);
        if (! wrongPassword && ! dawLimit)
            currentStatus.store (Status::Connecting, std::memory_order_relaxed);
    }

    if (wrongPassword)
        currentStatus.store (Status::WrongPassword, std::memory_order_relaxed);
    else if (dawLimit)
        currentStatus.store (Status::AtDawLimit, std::memory_order_relaxed);
    return wrongPassword || dawLimit ? Datagram::Refused : Datagram::Rejected;
}

int VodedeNetClient::tryEndpoint (const Endpoint& endpoint, bool& refused)
{
    refused = false;

    const int s = ::socket (endpoint.family, SOCK_DGRAM, IPPROTO_UDP);
    if (s < 0)
        return -1;

    if (::connect (s, reinterpret_cast<const sockaddr*> (&endpoint.addr), endpoint.addrLen) != 0)
    {
        ::close (s);
        return -1;
    }

    setNonBlocking (s);
    (void) setsockopt (s, SOL_SOCKET, SO_RCVBUF, &kSocketReceiveBytes, sizeof (kSocketReceiveBytes));

    {
        uint8_t message[kSubscribeBytes];
        const size_t n = writeSubscribe (message, sizeof (message));
        if (n == 0 || ::send (s, message, n, 0) < 0)
        {
            ::close (s);
            return -1;
        }
    }

    const uint32_t deadline = nowMs() + kEndpointWaitMs;
    alignas (float) uint8_t datagram[kReceiveBytes];

    while (! threadShouldExit())
    {
        const uint32_t now = nowMs();
        if (reached (now, deadline))
            break;

        // Short waits, so that an exit request is seen promptly.
        if (! waitReadable (s, juce::jmin (kReceiveWaitMs, static_cast<int> (deadline - now))))
            continue;

        const auto got = ::recv (s, datagram, sizeof (datagram), 0);
        if (got < 1)
            continue;

        const auto outcome = handleDatagram (datagram, static_cast<size_t> (got), true, nowMs());
        if (outcome == Datagram::Answered)
            return s;

        if (outcome == Datagram::Ignored)
            continue;

        refused = outcome == Datagram::Refused;
        ::close (s);
        return -1;
    }

    ::close (s);
    return -1;
}

bool VodedeNetClient::awaitLookup()
{
    if (lookup == nullptr)
        return true;

    // The resolver gets a window of its own, so that a stuck one cannot keep the status at
    // "connecting" for ever.
    const uint32_t deadline = nowMs() + kHandshakeWindowMs;
    while (! lookup->done.load (std::memory_order_acquire))
    {
        if (threadShouldExit())
            return false;

        if (reached (nowMs(), deadline))
        {
            currentStatus.store (Status::NoResponse, std::memory_order_relaxed);
            return false;
        }
        wait (kReceiveWaitMs);
    }

    endpoints = lookup->endpoints;
    if (endpoints.empty())
    {
        currentStatus.store (Status::NoResponse, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void VodedeNetClient::waitUntil (uint32_t deadline)
{
    for (uint32_t now = nowMs(); ! threadShouldExit() && ! reached (now, deadline); now = nowMs())
        wait (static_cast<int> (deadline - now));
}

void VodedeNetClient::run()
{
    usedAny = false;
    unplayableSeen = false;
    staleRun = 0;

    if (! awaitLookup())
        return;

    // Handshake: try the addresses in turn until one answers or the window closes.
    const uint32_t deadline = nowMs() + kHandshakeWindowMs;
    int s = -1;

    while (s < 0 && ! threadShouldExit() && ! reached (nowMs(), deadline))
    {
        for (const auto& endpoint : endpoints)
        {
            // Every attempt takes its full time, also one that failed at once or was turned down
            // for another reason: whatever the network answers, one Subscribe per attempt.
            const uint32_t attemptEnd = nowMs() + kEndpointWaitMs;
            bool refused = false;
            s = tryEndpoint (endpoint, refused);
            if (s >= 0)
                break;

            if (refused)
                return;

            waitUntil (attemptEnd);
            if (threadShouldExit() || reached (nowMs(), deadline))
                break;
        }
    }

    if (s < 0)
    {
        currentStatus.store (Status::NoResponse, std::memory_order_relaxed);
        return;
    }

    // Receive loop.
    activeSocket.store (s);
    uint32_t lastSubscribe = nowMs();
    lastUsedMs = lastSubscribe;
    alignas (float) uint8_t datagram[kReceiveBytes];

    while (! threadShouldExit())
    {
        const uint32_t now = nowMs();

        // Audio of our stream that cannot be played, and none that can, once the window has
        // passed: this rig does not serve us. An Accept alone is a rig that may start its audio
        // at any time, and is waited for.
        if (! usedAny && unplayableSeen && reached (now, deadline)
            && currentStatus.load (std::memory_order_relaxed) == Status::Connecting)
        {
            uint8_t message[kUnsubscribeBytes];
            if (const auto n = writeVodedeUnsubscribe (message, sizeof (message)); n > 0)
                (void) ::send (s, message, n, 0);
            currentStatus.store (Status::NoResponse, std::memory_order_relaxed);
            return;
        }

        if (now - lastSubscribe >= kResubscribeMs)
        {
            uint8_t message[kSubscribeBytes];
            if (const size_t n = writeSubscribe (message, sizeof (message)); n > 0)
                (void) ::send (s, message, n, 0);
            lastSubscribe = now;
        }

        if (waitReadable (s, kReceiveWaitMs))
        {
            const auto got = ::recv (s, datagram, sizeof (datagram), 0);
            if (got >= 1)
                (void) handleDatagram (datagram, static_cast<size_t> (got), false, now);
        }

        if (now - lastUsedMs > kStallMs && currentStatus.load (std::memory_order_relaxed) == Status::Receiving)
        {
            live.store (false);
            currentStatus.store (Status::Connecting, std::memory_order_relaxed);
        }
    }
}

} // namespace corvane::vodede
