// Feeds datagrams to the wire readers and to the network client's handling of what it receives,
// in the handshake and in the receive loop, with the audio side's calls in between, and checks
// what they promise: readers take only exact messages and leave their outputs alone otherwise,
// control messages read back as they are written, and the client never uses a packet it cannot
// play.
//
// Input: records of one op byte, a 16-bit little-endian length and that many bytes (fewer at the
// end). Op modulo 4: 0 a datagram in the handshake, 1 a datagram in the receive loop, 2 the audio
// side (pull as many frames as the first byte says, times 16; then resync when the second byte is
// odd), 3 a new connection to the stream the first byte names.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzRecords.h"
#include "net/VodedeNetClient.h"
#include "tests/unit/network/NetClientTestAccess.h"

using corvane::vodede::VodedeNetClient;
using corvane::vodede::VodedeNetClientTestAccess;

namespace
{
void checkReaders (const uint8_t* data, size_t length)
{
    corvane::VodedeNetHeader header;
    std::memset (&header, 0xa5, sizeof (header));
    const auto untouched = header;
    const float* samples = reinterpret_cast<const float*> (&header);
    size_t count = 12345;

    if (corvane::parseVodedeNetPacket (data, length, header, samples, count))
    {
        check (length == corvane::kVodedeNetHeaderBytes + 4 * static_cast<size_t> (header.channels) * header.frames);
        check (count == static_cast<size_t> (header.channels) * header.frames);
        check ((count == 0) == (samples == nullptr));
        const auto id = corvane::vodedeNetStreamId (header);
        check (id >= 1 && id <= 255);
    }
    else
    {
        check (std::memcmp (&header, &untouched, sizeof (header)) == 0);
        check (samples == reinterpret_cast<const float*> (&header) && count == 12345);
    }

    corvane::VodedeCtrlMessage message;
    message.type = 0xbeef;
    if (! corvane::parseVodedeCtrl (data, length, message))
    {
        check (message.type == 0xbeef);
        return;
    }

    // What was read writes back to the same bytes (a Subscribe for stream 1 may carry its
    // stream field or not; the writer leaves it out).
    uint8_t again[512];
    size_t written = 0;
    if (message.type == corvane::VodedeCtrlType::Subscribe)
    {
        written = corvane::writeVodedeSubscribe (again, sizeof (again), message.password, message.passwordLength,
                                                 message.streamId);
        const bool explicitStreamOne = message.streamId == 1 && length == 12 + message.passwordLength;
        check (written == (explicitStreamOne ? length - 2 : length));
        check (std::memcmp (again, data, written) == 0);
    }
    else if (message.type == corvane::VodedeCtrlType::Unsubscribe)
    {
        written = corvane::writeVodedeUnsubscribe (again, sizeof (again));
        check (written == length && std::memcmp (again, data, length) == 0);
    }
    else
    {
        check (length == (message.type == corvane::VodedeCtrlType::Accept ? 20u : 10u));
    }
}

void checkClient (const VodedeNetClient& client)
{
    const auto rate = client.sourceRate();
    check (rate == 0 || (rate >= VodedeNetClient::kMinSampleRate && rate <= VodedeNetClient::kMaxSampleRate));
    check (! client.isLive() || client.packetsReceived() > 0);
    check (static_cast<int> (client.status()) <= static_cast<int> (VodedeNetClient::Status::NoResponse));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static std::vector<float> out (2 * 255 * 16 + 2);

    VodedeNetClient client;
    VodedeNetClientTestAccess::prepare (client, 1);
    uint32_t now = 1000;

    FuzzRecords records (data, size);
    uint8_t op = 0;
    std::vector<uint8_t> record;
    while (records.next (op, record))
    {
        op %= 4;
        now += 7;

        if (op <= 1)
        {
            checkReaders (record.data(), record.size());
            const auto answer = VodedeNetClientTestAccess::receive (client, record.data(), record.size(), op == 0, now);
            check (answer >= 0 && answer <= 3);
        }
        else if (op == 2 && ! record.empty())
        {
            const int frames = record[0] * 16;
            std::fill (out.begin(), out.end(), 7.0f);
            const int got = client.pull (out.data(), frames);
            check (got >= 0 && got <= frames);
            check (out[out.size() - 1] == 7.0f);
            if (client.isLive())
                for (int i = 2 * got; i < 2 * frames; ++i)
                    check (out[static_cast<size_t> (i)] == 0.0f);
            if (record.size() > 1 && (record[1] & 1) != 0)
                client.resyncBuffer();
            (void) client.bufferDepthFrames();
        }
        else if (op == 3 && ! record.empty())
        {
            client.disconnect();
            VodedeNetClientTestAccess::prepare (client, record[0]);
        }
        checkClient (client);
    }
    return 0;
}
