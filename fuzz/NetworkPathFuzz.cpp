// Plays a rig's answers through a real UDP socket into the network client's handshake, on loopback
// to a rig in this process, then drives the processor's network branch (drift control, resync,
// resampled rendering) with the rest of the stream and the host's blocks in between. Whatever the
// rig sends, the handshake ends as its answers say, and every sample the host gets is finite.
//
// Input: byte 0 flags (bit 0: the rig ends its answers with an Accept, else with a Reject for
// another reason; bits 1-2: host rate), byte 1 the stream subscribed to, byte 2 the host's block
// (16 frames a step), then records of one op byte, a 16-bit little-endian length and that many
// bytes (fewer at the end). Op modulo 3: 0 a datagram the rig sends (all of them follow the
// Subscribe at once, in order; those the handshake left are applied as the receive loop would, at
// this point of the input), 1 a host block of (first byte + 1) × 8 frames (may exceed the announced
// block), 2 a new prepareToPlay at the rate and block its first two bytes choose.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fcntl.h>

#include "FuzzOffline.h"
#include "FuzzRecords.h"
#include "FuzzRig.h"
#include "plugin/VodedePluginProcessor.h"
#include "tests/support/ProcessorTestAccess.h"
#include "tests/unit/network/NetClientTestAccess.h"

using corvane::vodede::VodedeNetClient;
using corvane::vodede::VodedeNetClientTestAccess;
using corvane::vodede::VodedePluginProcessor;
using corvane::vodede::VodedeProcessorTestAccess;

namespace
{
constexpr double hostRates[] = { 44100.0, 48000.0, 96000.0, 22050.0 };
constexpr size_t maxDatagrams = 48;
constexpr size_t maxOps = 128;

std::vector<uint8_t> rejectFor (uint16_t reason)
{
    std::vector<uint8_t> d (10);
    corvane::ctrldetail::putU32 (d.data(), corvane::kVodedeCtrlMagic);
    corvane::ctrldetail::putU16 (d.data() + 4, corvane::kVodedeWireVersion);
    corvane::ctrldetail::putU16 (d.data() + 6, corvane::VodedeCtrlType::Reject);
    corvane::ctrldetail::putU16 (d.data() + 8, reason);
    return d;
}

std::vector<uint8_t> accept()
{
    std::vector<uint8_t> d (20, 0);
    corvane::ctrldetail::putU32 (d.data(), corvane::kVodedeCtrlMagic);
    corvane::ctrldetail::putU16 (d.data() + 4, corvane::kVodedeWireVersion);
    corvane::ctrldetail::putU16 (d.data() + 6, corvane::VodedeCtrlType::Accept);
    return d;
}

void playBlock (VodedePluginProcessor& processor, int frames)
{
    juce::AudioBuffer<float> buffer (2, frames);
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
            check (std::isfinite (buffer.getSample (c, i)));
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    juce::MessageManager::getInstance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static FuzzRig rig;
    if (size < 3)
        return 0;

    const uint8_t flags = data[0];
    const uint32_t stream = data[1] == 0 ? 1 : data[1];
    int block = (data[2] + 1) * 16;
    double rate = hostRates[(flags >> 1) & 3];

    struct Op
    {
        uint8_t kind;
        std::vector<uint8_t> bytes;
    };
    std::vector<Op> ops;
    std::vector<std::vector<uint8_t>> datagrams;
    {
        FuzzRecords records (data + 3, size - 3);
        uint8_t op = 0;
        std::vector<uint8_t> bytes;
        while (ops.size() < maxOps && records.next (op, bytes))
        {
            op %= 3;
            if (op == 0)
            {
                if (datagrams.size() == maxDatagrams)
                    continue;
                datagrams.push_back (bytes);
            }
            ops.push_back ({ op, bytes });
        }
    }
    const size_t fuzzed = datagrams.size();
    // Without an answer that ends it, an attempt lasts its full 700 ms.
    datagrams.push_back ((flags & 1) != 0 ? accept() : rejectFor (0x7777));

    VodedePluginProcessor processor;
    processor.setSourceMode (VodedePluginProcessor::SourceMode::Network);
    processor.prepareToPlay (rate, block);
    auto& client = VodedeProcessorTestAccess::net (processor);
    VodedeNetClientTestAccess::prepare (client, stream);

    rig.answerNextSubscribe (datagrams);
    VodedeNetClient::Endpoint endpoint;
    const auto address = rig.address();
    std::memcpy (&endpoint.addr, &address, sizeof (address));
    endpoint.addrLen = sizeof (address);
    endpoint.family = AF_INET;
    bool refused = false;
    const int socket = VodedeNetClientTestAccess::tryEndpoint (client, endpoint, refused);

    // The Subscribe the rig saw is the client's, for its stream, without a password.
    const auto subscribe = rig.waitForSubscribe (5000);
    check (subscribe.has_value());
    corvane::VodedeCtrlMessage message;
    check (corvane::parseVodedeCtrl (subscribe->data(), subscribe->size(), message));
    check (message.streamId == stream && message.passwordLength == 0);

    const auto status = client.status();
    check (! refused
           || (socket < 0
               && (status == VodedeNetClient::Status::WrongPassword || status == VodedeNetClient::Status::AtDawLimit)));

    // What the handshake left on the socket, in the order the rig sent it.
    std::vector<std::vector<uint8_t>> left;
    if (socket >= 0)
    {
        alignas (float) uint8_t datagram[2048];
        for (;;)
        {
            const auto got = ::recv (socket, datagram, sizeof (datagram), MSG_DONTWAIT);
            if (got < 0)
                break;
            left.emplace_back (datagram, datagram + got);
        }
        ::close (socket);
    }
    // Loopback keeps every datagram of a burst this small, so the handshake took the first ones.
    const size_t taken = socket >= 0 ? datagrams.size() - juce::jmin (datagrams.size(), left.size()) : 0;
    check (left.size() <= datagrams.size());

    size_t datagramIndex = 0;
    uint32_t now = 1000;
    for (const auto& op : ops)
    {
        now += 11;
        if (op.kind == 0)
        {
            const size_t index = datagramIndex++;
            if (socket < 0 || index < taken || index >= fuzzed)
                continue;
            const auto& d = left[index - taken];
            (void) VodedeNetClientTestAccess::receive (client, d.data(), d.size(), false, now);
        }
        else if (op.kind == 1)
        {
            playBlock (processor, op.bytes.empty() ? block : (op.bytes[0] + 1) * 8);
        }
        else if (op.bytes.size() >= 2)
        {
            rate = hostRates[op.bytes[0] & 3];
            block = (op.bytes[1] + 1) * 16;
            processor.prepareToPlay (rate, block);
        }
    }
    playBlock (processor, block);
    return 0;
}
