#include "net/VodedeNetClient.h"

#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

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
    constexpr int kHandOverSteps = 200;
    constexpr int kStopThreadMs = 2000;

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

    bool waitReadable (int fd, int timeoutMs)
    {
        pollfd p {};
        p.fd = fd;
        p.events = POLLIN;
        return poll (&p, 1, timeoutMs) > 0 && (p.revents & POLLIN) != 0;
    }
} // namespace

VodedeNetClient::VodedeNetClient() : juce::Thread ("vodede-net-client") {}

VodedeNetClient::~VodedeNetClient()
{
    disconnect();
}

void VodedeNetClient::connect (const juce::String& hostName, int portNumber, const juce::String& pass,
                               uint32_t stream)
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

    addrinfo hints {};
    hints.ai_flags = 0;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;

    addrinfo* results = nullptr;
    if (getaddrinfo (host.toRawUTF8(), juce::String (port).toRawUTF8(), &hints, &results) != 0 || results == nullptr)
    {
        currentStatus.store (Status::NoResponse, std::memory_order_relaxed);
        return;
    }

    for (auto* r = results; r != nullptr; r = r->ai_next)
    {
        if (r->ai_addr == nullptr || r->ai_addrlen == 0 || r->ai_addrlen > sizeof (sockaddr_storage))
            continue;

        Endpoint e;
        std::memcpy (&e.addr, r->ai_addr, r->ai_addrlen);
        e.addrLen = r->ai_addrlen;
        e.family = r->ai_family;
        endpoints.push_back (e);
    }
    freeaddrinfo (results);

    if (endpoints.empty())
    {
        currentStatus.store (Status::NoResponse, std::memory_order_relaxed);
        return;
    }

    jitter.emplace (kCapacityFrames, kChannels, kTargetDepthFrames);
    currentStatus.store (Status::Connecting, std::memory_order_relaxed);
    startThread (juce::Thread::Priority::normal);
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

    live.store (false);
    waitForAudioSide();

    closeSocket();
    jitter.reset();
    endpoints.clear();
    currentStatus.store (Status::Idle, std::memory_order_relaxed);
}

void VodedeNetClient::waitForAudioSide() const
{
    for (int step = 0; step < kHandOverSteps && busy.load(); ++step)
        juce::Thread::sleep (1);

    // An access is one short copy, so a bracket still open here belongs to an audio thread that
    // was preempted inside it. Freeing the buffer under it would crash the host: wait it out.
    while (busy.load())
        juce::Thread::sleep (1);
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
    busy.store (true);
    if (! live.load() || ! jitter.has_value() || frames < 1)
    {
        busy.store (false, std::memory_order_release);
        return 0;
    }

    const auto got = jitter->pull (out, static_cast<uint32_t> (frames));
    busy.store (false, std::memory_order_release);
    return static_cast<int> (got);
}

void VodedeNetClient::resyncBuffer()
{
    busy.store (true);
    if (live.load() && jitter.has_value())
        jitter->resync();
    busy.store (false, std::memory_order_release);
}

uint32_t VodedeNetClient::bufferDepthFrames() const
{
    busy.store (true);
    uint64_t depth = 0;
    if (live.load() && jitter.has_value())
        depth = jitter->latencyFrames();
    busy.store (false, std::memory_order_release);

    // Saturate rather than wrap: a rig that jumps far ahead must read as too deep, never shallow.
    return depth > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t> (depth);
}

//==============================================================================
void VodedeNetClient::useAudioPacket (const VodedeNetHeader& header, const float* samples)
{
    // A packet far behind the read position comes from a rig that restarted its frame counter;
    // every frame of it would be dropped as late for as long as the rig had run before. Start a
    // fresh buffer, primed by this packet, once the audio thread has left the old one.
    if (header.frames > 0)
    {
        const uint64_t readPos = jitter->readPosition();
        if (readPos > header.startFrame && readPos - header.startFrame > kCapacityFrames)
        {
            live.store (false);
            waitForAudioSide();
            jitter.emplace (kCapacityFrames, kChannels, kTargetDepthFrames);
        }
    }

    jitter->push (header.startFrame, samples, header.frames);
    packetCount.fetch_add (1, std::memory_order_relaxed);
    sourceRateHz.store (header.sampleRate, std::memory_order_relaxed);
    live.store (true);
    currentStatus.store (Status::Receiving, std::memory_order_relaxed);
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

        if (! waitReadable (s, static_cast<int> (deadline - now)))
            break;

        const auto got = ::recv (s, datagram, sizeof (datagram), 0);
        if (got < 1)
            continue;

        VodedeNetHeader header;
        const float* samples = nullptr;
        size_t sampleCount = 0;
        if (parseVodedeNetPacket (datagram, static_cast<size_t> (got), header, samples, sampleCount))
        {
            if (vodedeNetStreamId (header) != streamId)
                continue;

            if (header.channels == kChannels)
                useAudioPacket (header, samples);

            return s;
        }

        VodedeCtrlMessage message;
        if (! parseVodedeCtrl (datagram, static_cast<size_t> (got), message))
            continue;

        if (message.type == VodedeCtrlType::Accept)
        {
            currentStatus.store (Status::Connecting, std::memory_order_relaxed);
            return s;
        }

        if (message.type == VodedeCtrlType::Reject)
        {
            if (message.reason == static_cast<uint16_t> (RejectReason::WrongPassword))
            {
                currentStatus.store (Status::WrongPassword, std::memory_order_relaxed);
                refused = true;
            }
            else if (message.reason == static_cast<uint16_t> (RejectReason::DawLimit))
            {
                currentStatus.store (Status::AtDawLimit, std::memory_order_relaxed);
                refused = true;
            }

            ::close (s);
            return -1;
        }
    }

    ::close (s);
    return -1;
}

void VodedeNetClient::run()
{
    // Handshake: try the addresses in turn until one answers or the window closes.
    const uint32_t deadline = nowMs() + kHandshakeWindowMs;
    int s = -1;

    while (s < 0 && ! threadShouldExit() && ! reached (nowMs(), deadline))
    {
        for (const auto& endpoint : endpoints)
        {
            bool refused = false;
            s = tryEndpoint (endpoint, refused);
            if (s >= 0)
                break;

            if (refused)
                return;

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
    uint32_t lastAudio = lastSubscribe;
    alignas (float) uint8_t datagram[kReceiveBytes];

    while (! threadShouldExit())
    {
        const uint32_t now = nowMs();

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
            {
                VodedeNetHeader header;
                const float* samples = nullptr;
                size_t sampleCount = 0;
                VodedeCtrlMessage message;

                if (parseVodedeNetPacket (datagram, static_cast<size_t> (got), header, samples, sampleCount))
                {
                    if (vodedeNetStreamId (header) == streamId && header.channels == kChannels)
                    {
                        useAudioPacket (header, samples);
                        lastAudio = now;
                    }
                }
                else if (parseVodedeCtrl (datagram, static_cast<size_t> (got), message)
                         && message.type == VodedeCtrlType::Reject)
                {
                    live.store (false);
                    if (message.reason == static_cast<uint16_t> (RejectReason::WrongPassword))
                        currentStatus.store (Status::WrongPassword, std::memory_order_relaxed);
                    else if (message.reason == static_cast<uint16_t> (RejectReason::DawLimit))
                        currentStatus.store (Status::AtDawLimit, std::memory_order_relaxed);
                    else
                        currentStatus.store (Status::Connecting, std::memory_order_relaxed);
                }
            }
        }

        if (now - lastAudio > kStallMs && currentStatus.load (std::memory_order_relaxed) == Status::Receiving)
        {
            live.store (false);
            currentStatus.store (Status::Connecting, std::memory_order_relaxed);
        }
    }
}

} // namespace corvane::vodede
