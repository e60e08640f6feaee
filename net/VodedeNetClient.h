#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <juce_core/juce_core.h>

#include "net/VodedeJitterBuffer.h"
#include "plugin/VodedeHandOver.h"

namespace corvane
{

//==============================================================================
// Wire format. Control messages ("CVNC") go both ways; audio packets ("CVNA") come from the rig.
// Every integer is little-endian and handled byte by byte.

constexpr uint32_t kVodedeCtrlMagic = 0x43564E43u;
constexpr uint32_t kVodedeAudioMagic = 0x43564E41u;
constexpr uint16_t kVodedeWireVersion = 1;
constexpr size_t kVodedeMaxPasswordBytes = 256;
constexpr size_t kVodedeNetHeaderBytes = 28;

// Values of VodedeCtrlMessage::type.
struct VodedeCtrlType
{
    static constexpr uint16_t Subscribe = 1;
    static constexpr uint16_t Unsubscribe = 2;
    static constexpr uint16_t Accept = 3;
    static constexpr uint16_t Reject = 4;
};

// Reasons a rig gives in a Reject; the reader passes every other value on unchanged.
enum class RejectReason : uint16_t
{
    WrongPassword = 1,
    DawLimit = 2
};

namespace ctrldetail
{
inline void putU16 (uint8_t* d, uint16_t v)
{
    d[0] = static_cast<uint8_t> (v);
    d[1] = static_cast<uint8_t> (v >> 8);
}

inline void putU32 (uint8_t* d, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        d[i] = static_cast<uint8_t> (v >> (8 * i));
}

inline uint16_t getU16 (const uint8_t* s) { return static_cast<uint16_t> (s[0] | (s[1] << 8)); }

inline uint32_t getU32 (const uint8_t* s)
{
    return static_cast<uint32_t> (s[0]) | static_cast<uint32_t> (s[1]) << 8 | static_cast<uint32_t> (s[2]) << 16
           | static_cast<uint32_t> (s[3]) << 24;
}
} // namespace ctrldetail

namespace detail
{
inline uint16_t getU16 (const uint8_t* s) { return static_cast<uint16_t> (s[0] | (s[1] << 8)); }

inline uint32_t getU32 (const uint8_t* s)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | s[i];
    return v;
}

inline uint64_t getU64 (const uint8_t* s)
{
    return static_cast<uint64_t> (getU32 (s)) | static_cast<uint64_t> (getU32 (s + 4)) << 32;
}
} // namespace detail

// Decoded audio packet header; only a successful parseVodedeNetPacket fills it.
struct VodedeNetHeader
{
    uint32_t magic;
    uint16_t version;
    uint16_t streamTag;
    uint32_t aux;
    uint64_t startFrame;
    uint32_t sampleRate;
    uint16_t channels;
    uint16_t frames;
};

// Decoded control message. password points into the decoded datagram (null when empty).
struct VodedeCtrlMessage
{
    uint16_t type = 0;
    const uint8_t* password = nullptr;
    size_t passwordLength = 0;
    uint32_t acceptA = 0;
    uint32_t acceptB = 0;
    uint32_t acceptC = 0;
    uint32_t streamId = 1;
    uint16_t reason = 0;
};

// Writers return the bytes written, or 0 (and write nothing) when the message does not fit.
size_t writeVodedeSubscribe (uint8_t* out, size_t capacity, const uint8_t* password, size_t passwordLength,
                             uint32_t streamId);
size_t writeVodedeUnsubscribe (uint8_t* out, size_t capacity);

// Readers accept only datagrams of exactly the length their header implies and change their
// outputs only when they return true.
bool parseVodedeCtrl (const uint8_t* data, size_t length, VodedeCtrlMessage& message);
bool parseVodedeNetPacket (const uint8_t* data, size_t length, VodedeNetHeader& header, const float*& samples,
                           size_t& sampleCount);

// Stream id of an audio packet: the low byte of its tag, 0 meaning stream 1.
uint32_t vodedeNetStreamId (const VodedeNetHeader& header);

} // namespace corvane

namespace corvane::vodede
{

//==============================================================================
// The network source: subscribes to one stream of a rig over UDP and receives its audio into a
// jitter buffer on its own thread; the audio thread reads the buffer through pull and friends.
class VodedeNetClient : public juce::Thread
{
public:
    static constexpr uint32_t kCapacityFrames = 32768;
    static constexpr uint32_t kChannels = 2;
    static constexpr uint32_t kTargetDepthFrames = 2400;

    // Sample rates audio hardware runs at. A packet claiming another rate is not used: the audio
    // path's work grows with the rate, and a rate of hundreds of MHz would miss every deadline.
    static constexpr uint32_t kMinSampleRate = 8000;
    static constexpr uint32_t kMaxSampleRate = 768000;

    struct Endpoint
    {
        sockaddr_storage addr {};
        socklen_t addrLen = 0;
        int family = 0;
    };

    enum class Status
    {
        Idle,
        Connecting,
        Receiving,
        WrongPassword,
        AtDawLimit,
        NoResponse
    };

    VodedeNetClient();
    ~VodedeNetClient() override;

    // Control side: message thread, never two at once. Neither waits on the network or the
    // resolver: a host name is looked up in the background.
    void connect (const juce::String& hostName, int portNumber, const juce::String& pass, uint32_t stream);
    void disconnect();

    Status status() const { return currentStatus.load (std::memory_order_relaxed); }
    bool isLive() const { return live.load (std::memory_order_relaxed); }
    uint64_t packetsReceived() const { return packetCount.load (std::memory_order_relaxed); }
    uint32_t sourceRate() const { return sourceRateHz.load (std::memory_order_relaxed); }

    // Audio side: never locks, waits or allocates.
    int pull (float* out, int frames);
    void resyncBuffer();
    // The same with a target of the audio path's choosing, which covers the host's blocks.
    void resyncBuffer (uint32_t targetFrames);
    uint32_t bufferDepthFrames() const;
    uint32_t bufferTargetFrames() const { return kTargetDepthFrames; }

    void run() override;

private:
    // Tests and fuzzing feed datagrams and stand-in resolvers through this.
    friend struct VodedeNetClientTestAccess;

    // Resolves a host name to the addresses to try; runs on a background thread.
    using NameLookup = std::function<std::vector<Endpoint> (const std::string& hostName, int portNumber)>;
    struct Lookup;

    // The lookup of name in flight with this resolver, joined, or a new one started; null when
    // no lookup can be started.
    static std::shared_ptr<Lookup> lookUp (const std::shared_ptr<const NameLookup>& resolver, const std::string& name,
                                           int portNumber);

    // What one received datagram meant to the handshake.
    enum class Datagram
    {
        Ignored,  // not for us, or not understood
        Answered, // an Accept, or audio of the subscribed stream: the rig serves this address
        Rejected, // a Reject for another reason: this address is dropped
        Refused   // a Reject for a wrong password or the DAW limit: the client gives up
    };

    bool awaitLookup();
    void waitUntil (uint32_t deadline);
    int tryEndpoint (const Endpoint& endpoint, bool& refused);
    Datagram handleDatagram (const uint8_t* data, size_t length, bool handshaking, uint32_t now);
    void closeSocket();
    void useAudioPacket (const VodedeNetHeader& header, const float* samples, uint32_t now);
    void replaceBuffer (std::unique_ptr<VodedeJitterBuffer> next);
    size_t writeSubscribe (uint8_t* out, size_t capacity) const;

    std::vector<Endpoint> endpoints;
    std::atomic<int> activeSocket { -1 };
    juce::String host;
    int port = 0;
    juce::String password;
    uint32_t streamId = 1;
    // The buffer the audio side reads, owned here. One the audio thread was still inside when it
    // was replaced waits in retired until the audio side has been seen outside the bracket.
    std::atomic<VodedeJitterBuffer*> jitter { nullptr };
    std::vector<std::unique_ptr<VodedeJitterBuffer>> retired;
    std::atomic<Status> currentStatus { Status::Idle };
    std::atomic<bool> live { false };
    mutable std::atomic<bool> busy { false };
    const VodedeHandOver bufferHandOver { live, busy };
    std::atomic<uint32_t> sourceRateHz { 0 };
    std::atomic<uint64_t> packetCount { 0 };

    std::shared_ptr<const NameLookup> nameLookup; // the system's resolver, shared by every client
    std::shared_ptr<Lookup> lookup;               // the lookup of this connection; null when the host was an address

    // The receive thread's own.
    uint32_t lastUsedMs = 0;
    bool usedAny = false;
    bool unplayableSeen = false; // audio of the subscribed stream that can never be played
    int staleRun = 0;
    uint64_t lastStaleStart = 0;

    JUCE_DECLARE_NON_COPYABLE (VodedeNetClient)
};

} // namespace corvane::vodede
