#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "RigLocalWriter.h"
#include "RigUdpServer.h"
#include "unit/local/LocalTestSupport.h"

namespace vodedetest
{
using Access = corvane::vodede::VodedeProcessorTestAccess;

// A processor whose local source is an in-process rig region under a temporary HOME, written
// frame by frame by the test so that every block sees exactly what the test put there.
struct LocalSourceFixture
{
    explicit LocalSourceFixture (uint32_t rate, vodederig::LocalPattern pattern = vodederig::LocalPattern::Count,
                                 uint32_t ringFrames = 8192, uint32_t nonFiniteEvery = 0)
        : rig (makeConfig (rate, pattern, ringFrames, nonFiniteEvery))
    {
    }

    // Writes `frames` before the first tick, then opens the source; the reader starts the host
    // rate × 15 ms behind the writer (or at 0).
    bool open (uint32_t framesBefore = 0)
    {
        if (! rig.start())
            return false;
        write (framesBefore);
        Access::tick (p);
        return Access::ready (p);
    }

    void write (uint32_t frames) { rig.regions()[0]->write (frames); }
    uint64_t waiting() { return Access::ring (p).has_value() ? Access::ring (p)->available() : 0; }

    static vodederig::LocalRigConfig makeConfig (uint32_t rate, vodederig::LocalPattern pattern, uint32_t ringFrames,
                                                 uint32_t nonFiniteEvery)
    {
        vodederig::LocalStreamConfig s;
        s.nonFiniteEvery = nonFiniteEvery;
        s.shmName = uniqueShmName ("audio");
        s.sampleRate = rate;
        s.pattern = pattern;
        s.ringFrames = ringFrames;
        vodederig::LocalRigConfig c;
        c.streams.push_back (s);
        return c;
    }

    TempHome home; // first: the rig writes its advertisement under it
    vodederig::LocalRig rig;
    corvane::vodede::VodedePluginProcessor p;
};

// The rig's end of the network path, driven packet by packet by the test: it takes the
// client's Subscribe on an address of this process's own and sends what it is told.
class ScriptedNetRig
{
public:
    ScriptedNetRig()
    {
        for (int attempt = 0; attempt < 20 && fd < 0; ++attempt)
        {
            addressText = vodederig::nextOwnLoopbackAddress();
            sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_port = htons (8713);
            inet_pton (AF_INET, addressText.c_str(), &a.sin_addr);
            fd = ::socket (AF_INET, SOCK_DGRAM, 0);
            if (fd >= 0 && ::bind (fd, reinterpret_cast<const sockaddr*> (&a), sizeof (a)) != 0)
            {
                ::close (fd);
                fd = -1;
            }
        }
    }

    ~ScriptedNetRig()
    {
        if (fd >= 0)
            ::close (fd);
    }

    const std::string& address() const { return addressText; }

    // Waits for a datagram from the client and remembers where it came from.
    bool awaitSubscriber (int timeoutMs = 10000)
    {
        pollfd p { fd, POLLIN, 0 };
        if (::poll (&p, 1, timeoutMs) <= 0)
            return false;
        uint8_t buf[512];
        socklen_t len = sizeof (client);
        return ::recvfrom (fd, buf, sizeof (buf), 0, reinterpret_cast<sockaddr*> (&client), &len) > 0;
    }

    void send (const std::vector<uint8_t>& bytes) const
    {
        (void) ::sendto (fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*> (&client),
                         sizeof (client));
    }

    // A stereo packet of `frames` frames from `start`, a quiet sine at `rate`.
    void sendFrames (uint64_t start, uint16_t frames, uint32_t rate = 48000) const
    {
        send (vodederig::makeRigAudioPacket (
            1, start, rate, 2, frames,
            [rate] (uint64_t f, int c)
            {
                return static_cast<float> (
                    0.25 * std::sin (2.0 * M_PI * (c == 0 ? 440.0 : 660.0) * static_cast<double> (f) / rate));
            }));
    }

    // The same with the counting pattern: each sample names its frame (RigLocalWriter.h).
    void sendCount (uint64_t start, uint16_t frames, uint32_t rate = 48000) const
    {
        send (vodederig::makeRigAudioPacket (
            1, start, rate, 2, frames, [] (uint64_t f, int c) { return vodederig::countSample (f, (uint32_t) c); }));
    }

private:
    int fd = -1;
    std::string addressText;
    sockaddr_in client {};
};

// Puts the processor on the network source, connected to `rig`, and waits for the Subscribe.
inline bool connectTo (corvane::vodede::VodedePluginProcessor& p, ScriptedNetRig& rig)
{
    p.setSourceMode (corvane::vodede::VodedePluginProcessor::SourceMode::Network);
    p.setNetworkTarget (rig.address(), {});
    p.connectNetwork();
    return rig.awaitSubscriber();
}

inline bool packetsArrived (corvane::vodede::VodedePluginProcessor& p, uint64_t count)
{
    return waitFor ([&] { return p.netPacketsReceived() >= count; });
}
} // namespace vodedetest
