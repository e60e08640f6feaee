/*
 * Builds the rig's datagrams byte by byte. Audio packets get a fixed header followed by
 * interleaved 32-bit float samples. Accept and Reject control datagrams get an 8-byte control
 * header followed by their fields. Each bad datagram starts as a well-formed marker packet, or a
 * good Accept or Reject, and is then altered in one way.
 */
#include "RigDatagrams.h"

#include <algorithm>
#include <cstring>

#include "net/VodedeNetClient.h"

namespace vodederig
{
using corvane::ctrldetail::putU16;
using corvane::ctrldetail::putU32;

namespace
{
// Writes the low 32 bits at d and the high 32 bits at d + 4, so both halves follow putU32's byte
// order.
void putU64 (uint8_t* d, uint64_t v)
{
    putU32 (d, static_cast<uint32_t> (v));
    putU32 (d + 4, static_cast<uint32_t> (v >> 32));
}

// Returns a zero-filled datagram of length bytes with magic, wire version and type in bytes 0 to
// 7; callers fill the body from offset 8.
std::vector<uint8_t> ctrlHeader (uint16_t type, size_t length)
{
    std::vector<uint8_t> out (length, 0);
    putU32 (out.data(), corvane::kVodedeCtrlMagic);
    putU16 (out.data() + 4, corvane::kVodedeWireVersion);
    putU16 (out.data() + 6, type);
    return out;
}

// Ignores frame and channel, so every sample of a marker packet is kMarkerSample.
float marker (uint64_t, int) { return kMarkerSample; }

std::vector<uint8_t> markerPacket (uint16_t tag, uint64_t start, uint32_t sampleRate, uint16_t channels,
                                   uint16_t frames)
{
    return makeRigAudioPacket (tag, start, sampleRate, channels, frames, marker);
}
} // namespace

std::vector<uint8_t> makeRigAudioPacket (uint16_t streamTag, uint64_t startFrame, uint32_t sampleRate,
                                         uint16_t channels, uint16_t frames,
                                         const std::function<float (uint64_t, int)>& sampleAt)
{
    // Four bytes per sample after the header; for example, 2 channels × 252 frames adds 2016
    // bytes.
    std::vector<uint8_t> out (corvane::kVodedeNetHeaderBytes + 4u * channels * frames, 0);
    uint8_t* d = out.data();
    putU32 (d, corvane::kVodedeAudioMagic);
    putU16 (d + 4, corvane::kVodedeWireVersion);
    putU16 (d + 6, streamTag);
    putU32 (d + 8, 0);
    putU64 (d + 12, startFrame);
    putU32 (d + 20, sampleRate);
    putU16 (d + 24, channels);
    putU16 (d + 26, frames);

    uint8_t* s = d + corvane::kVodedeNetHeaderBytes;
    // Interleaved by frame (frame 0's channels, then frame 1's), with each float's bit pattern
    // written through putU32 like the header fields.
    for (uint16_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c, s += 4)
        {
            // Passes the absolute frame number, so consecutive packets continue one waveform.
            const float v = sampleAt (startFrame + f, c);
            uint32_t bits;
            std::memcpy (&bits, &v, 4);
            putU32 (s, bits);
        }
    return out;
}

std::vector<uint8_t> makeRigAccept (uint32_t a, uint32_t b, uint32_t c)
{
    // Twenty bytes: the header, then a, b and c at offsets 8, 12 and 16.
    auto out = ctrlHeader (corvane::VodedeCtrlType::Accept, 20);
    putU32 (out.data() + 8, a);
    putU32 (out.data() + 12, b);
    putU32 (out.data() + 16, c);
    return out;
}

std::vector<uint8_t> makeRigReject (uint16_t reason)
{
    // Ten bytes: the header, then the reason at offset 8.
    auto out = ctrlHeader (corvane::VodedeCtrlType::Reject, 10);
    putU16 (out.data() + 8, reason);
    return out;
}

std::vector<uint8_t> makeRigOtherStreamPacket (uint32_t streamId, uint64_t startFrame, uint32_t sampleRate,
                                               uint16_t frames)
{
    // The tag stays in 1 to 255; for example, streamId 7 gives tag 8 and 255 gives tag 1.
    return markerPacket (static_cast<uint16_t> (streamId % 255 + 1), startFrame, sampleRate, 2, frames);
}

std::vector<uint8_t> makeRigBadDatagram (BadDatagram kind, uint32_t streamId, uint64_t startFrame, uint32_t sampleRate,
                                         int framesPerPacket)
{
    const auto tag = static_cast<uint16_t> (streamId);
    // Keeps frames in 1 to 252; for example, 512 becomes 252 and 0 becomes 1.
    const auto frames = static_cast<uint16_t> (std::clamp (framesPerPacket, 1, 252));
    auto good = markerPacket (tag, startFrame, sampleRate, 2, frames);

    switch (kind)
    {
        case BadDatagram::TruncatedAudio:
            good.resize (good.size() - 4);
            return good;
        case BadDatagram::OversizedAudio:
            good.resize (good.size() + 4, 0);
            return good;
        case BadDatagram::WrongMagic:
            good[0] ^= 0x01;
            return good;
        case BadDatagram::WrongVersion:
            // Changes only the version field, so everything else stays well-formed.
            putU16 (good.data() + 4, 2);
            return good;
        case BadDatagram::TooLongForReceiver:
            // One frame beyond the clamp's upper limit.
            return markerPacket (tag, startFrame, sampleRate, 2, 253);
        case BadDatagram::Huge:
            return markerPacket (tag, startFrame, sampleRate, 2, 496);
        case BadDatagram::Empty:
            return {};
        case BadDatagram::ShortAccept:
        {
            auto a = makeRigAccept (1, 2, 3);
            // One byte short of the 20-byte Accept.
            a.resize (19);
            return a;
        }
        case BadDatagram::LongReject:
        {
            auto r = makeRigReject (1);
            // One byte beyond the 10-byte Reject.
            r.push_back (0);
            return r;
        }
        case BadDatagram::OtherStream:
            return makeRigOtherStreamPacket (streamId, startFrame, sampleRate, frames);
        case BadDatagram::MonoAudio:
            return markerPacket (tag, startFrame, sampleRate, 1, frames);
        case BadDatagram::StaleDuplicate:
            // Stops at frame 0 early in a stream; for example, startFrame 150000 gives 0.
            return markerPacket (tag, startFrame >= 200000 ? startFrame - 200000 : 0, sampleRate, 2, frames);
        case BadDatagram::Count:
            break;
    }
    // Reached for Count or any value outside the enum, which yields an empty datagram like Empty.
    return {};
}

} // namespace vodederig
