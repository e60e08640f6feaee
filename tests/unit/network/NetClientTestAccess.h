#pragma once

#include <memory>

#include "net/VodedeNetClient.h"

namespace corvane::vodede
{
// The tests' and fuzz targets' window into the client: a stand-in resolver, and datagrams applied
// without a socket through the same function the receive thread calls.
struct VodedeNetClientTestAccess
{
    using C = VodedeNetClient;

    // Replaces the name lookup that connect starts in the background.
    static void setNameLookup (C& c, C::NameLookup lookup)
    {
        c.nameLookup = std::make_shared<const C::NameLookup> (std::move (lookup));
    }

    // Puts an idle client into the state its receive thread has after connect, without a thread.
    static void prepare (C& c, uint32_t stream)
    {
        c.streamId = stream == 0 ? 1 : stream;
        c.replaceBuffer (
            std::make_unique<VodedeJitterBuffer> (C::kCapacityFrames, C::kChannels, C::kTargetDepthFrames));
        c.currentStatus.store (C::Status::Connecting);
        c.usedAny = false;
        c.unplayableSeen = false;
        c.staleRun = 0;
    }

    // The audio side's busy flag, to stand in for an audio thread held up inside the buffer.
    static std::atomic<bool>& busyFlag (C& c) { return c.busy; }
    static VodedeJitterBuffer* buffer (C& c) { return c.jitter.load(); }

    // Applies one datagram as the handshake (true) or the receive loop (false) does; the result
    // says whether the rig answered (1), turned the address down (2) or refused the client (3).
    static int receive (C& c, const uint8_t* data, size_t length, bool handshaking, uint32_t nowMs)
    {
        return static_cast<int> (c.handleDatagram (data, length, handshaking, nowMs));
    }

    // One handshake attempt with one address, on the calling thread, as the receive thread makes
    // it; the socket it returns (the address answered) belongs to the caller.
    static int tryEndpoint (C& c, const C::Endpoint& endpoint, bool& refused)
    {
        return c.tryEndpoint (endpoint, refused);
    }
};
} // namespace corvane::vodede
