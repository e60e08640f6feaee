/*
 * Pins down the byte layout of a control protocol and an audio packet format. Messages are written
 * with the client's writers, read back with its parsers, and compared against hand-built byte
 * vectors. Expected messages are assembled with cat from the shared control magic and
 * little-endian fields. The subscribe helper wraps the Subscribe writer so that every call also
 * checks that nothing beyond the reported length was touched. The rig-side builders produce Accept
 * and audio packets that the client parsers must read back, so the two sides are checked against
 * each other, and every parser case runs against sentinel outputs that must survive a rejected
 * input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RigUdpServer.h"
#include "net/VodedeNetClient.h"

using namespace corvane;

namespace
{
using Bytes = std::vector<uint8_t>;

// Concatenates the parts in order, with empty parts adding nothing: cat({{1,2},{},{3}}) gives
// {1,2,3}.
Bytes cat (std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert (out.end(), p.begin(), p.end());
    return out;
}

const Bytes ctrlMagic { 0x43, 0x4E, 0x56, 0x43 }; // "CVNC" sent least significant byte first

// Runs the Subscribe writer on a buffer one byte larger than capacity, pre-filled with 0xEE, so a
// write past capacity or past the reported length changes a guard byte and fails the check below.
// Only the n reported bytes are returned, so a refused write (n = 0) yields an empty vector.
Bytes subscribe (const std::string& password, uint32_t stream, size_t capacity = 300)
{
    Bytes out (capacity + 1, 0xEE);
    const auto n = writeVodedeSubscribe (out.data(), capacity, reinterpret_cast<const uint8_t*> (password.data()),
                                         password.size(), stream);
    // Nothing is written past what the writer reports.
    for (size_t i = n; i < out.size(); ++i)
        EXPECT_EQ (out[i], 0xEE) << "byte " << i;
    out.resize (n);
    return out;
}
} // namespace

TEST (WireFormat, WritesSubscribeAndUnsubscribeByteForByte)
{
    struct Case
    {
        const char* what;
        std::string password;
        uint32_t stream;
        Bytes expected;
    };
    // Each expected message is the magic, then version 1 and type 1 as 16-bit little-endian
    // values, a 16-bit password length, the raw password bytes, and a 16-bit stream id only when
    // the stream is neither 0 nor 1. For stream 258 that field is 0x02 0x01.
    const Case cases[] = {
        { "empty password, stream 1", "", 1, cat ({ ctrlMagic, { 0x01, 0x00, 0x01, 0x00, 0x00, 0x00 } }) },
        { "stream 0 writes no stream field", "", 0, cat ({ ctrlMagic, { 0x01, 0x00, 0x01, 0x00, 0x00, 0x00 } }) },
        { "3-byte password, stream 7", "abc", 7,
          cat ({ ctrlMagic, { 0x01, 0x00, 0x01, 0x00, 0x03, 0x00, 'a', 'b', 'c', 0x07, 0x00 } }) },
        { "stream 258 in two bytes", "x", 258,
          cat ({ ctrlMagic, { 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 'x', 0x02, 0x01 } }) },
        { "UTF-8 password as bytes", "\xc3\xa9", 1,
          cat ({ ctrlMagic, { 0x01, 0x00, 0x01, 0x00, 0x02, 0x00, 0xc3, 0xa9 } }) },
    };
    for (const auto& c : cases)
        EXPECT_EQ (subscribe (c.password, c.stream), c.expected) << c.what;

    // Unsubscribe is exactly 8 bytes: magic, version 1, type 2. Writing into 16 bytes checks the
    // reported length, and a capacity of 7 must be refused with 0.
    Bytes unsub (16, 0);
    ASSERT_EQ (writeVodedeUnsubscribe (unsub.data(), unsub.size()), 8u);
    unsub.resize (8);
    EXPECT_EQ (unsub, cat ({ ctrlMagic, { 0x01, 0x00, 0x02, 0x00 } }));
    EXPECT_EQ (writeVodedeUnsubscribe (unsub.data(), 7), 0u);
}

TEST (WireFormat, SubscribeWriterRefusesWhatDoesNotFit)
{
    // Needed size is 10 header bytes plus the password plus 2 when a stream field is written. A
    // 256-byte password with stream 2 needs 268, so 267 is refused; with stream 1 it needs 266. A
    // 257-byte password is refused at any capacity, and an empty Subscribe needs 10, so capacity 9
    // fails.
    const std::string p256 (256, 'p'), p257 (257, 'p');
    EXPECT_EQ (subscribe (p256, 2, 267).size(), 0u);
    EXPECT_EQ (subscribe (p256, 2, 268).size(), 268u);
    EXPECT_EQ (subscribe (p256, 1, 266).size(), 266u);
    EXPECT_EQ (subscribe (p257, 1, 4096).size(), 0u);
    EXPECT_EQ (subscribe ("", 1, 9).size(), 0u);
}

TEST (WireFormat, ControlReaderAcceptsOnlyExactMessages)
{
    const Bytes hdr = ctrlMagic;
    struct Case
    {
        const char* what;
        Bytes data;
        bool ok;
        uint16_t type = 0;
        uint32_t stream = 1;
        size_t passwordLength = 0;
        uint16_t reason = 0;
    };
    // Unset fields expect stream 1, no password and reason 0. Accepted sizes are exact: Subscribe
    // is 10 + n or 12 + n with n up to 256 and a nonzero stream field, Unsubscribe is 8, Accept is
    // 20 and Reject is 10 with a 16-bit reason. A version other than 1 (read as 16 bits, so 0x0101
    // fails), a type outside 1..4, a wrong magic or fewer than 8 bytes is rejected.
    const Case cases[] = {
        { "Subscribe, empty password", cat ({ hdr, { 1, 0, 1, 0, 0, 0 } }), true, 1, 1, 0 },
        { "Subscribe, stream field 1", cat ({ hdr, { 1, 0, 1, 0, 2, 0, 'p', 'w', 1, 0 } }), true, 1, 1, 2 },
        { "Subscribe, stream field 7", cat ({ hdr, { 1, 0, 1, 0, 2, 0, 'p', 'w', 7, 0 } }), true, 1, 7, 2 },
        { "Subscribe, stream field 65535", cat ({ hdr, { 1, 0, 1, 0, 0, 0, 0xff, 0xff } }), true, 1, 65535, 0 },
        { "Subscribe, stream field 0", cat ({ hdr, { 1, 0, 1, 0, 2, 0, 'p', 'w', 0, 0 } }), false },
        { "Subscribe of 11 + n bytes", cat ({ hdr, { 1, 0, 1, 0, 2, 0, 'p', 'w', 7 } }), false },
        { "Subscribe shorter than its password", cat ({ hdr, { 1, 0, 1, 0, 3, 0, 'p', 'w' } }), false },
        { "Subscribe of 9 bytes", cat ({ hdr, { 1, 0, 1, 0, 0 } }), false },
        { "Subscribe with n = 257", cat ({ hdr, { 1, 0, 1, 0, 0x01, 0x01 }, Bytes (257, 'p') }), false },
        { "Unsubscribe", cat ({ hdr, { 1, 0, 2, 0 } }), true, 2 },
        { "Unsubscribe of 9 bytes", cat ({ hdr, { 1, 0, 2, 0, 0 } }), false },
        { "Accept", cat ({ hdr, { 1, 0, 3, 0 }, Bytes (12, 0) }), true, 3 },
        { "Accept of 19 bytes", cat ({ hdr, { 1, 0, 3, 0 }, Bytes (11, 0) }), false },
        { "Accept of 21 bytes", cat ({ hdr, { 1, 0, 3, 0 }, Bytes (13, 0) }), false },
        { "Reject reason 9", cat ({ hdr, { 1, 0, 4, 0, 9, 0 } }), true, 4, 1, 0, 9 },
        { "Reject reason 0xBEEF", cat ({ hdr, { 1, 0, 4, 0, 0xEF, 0xBE } }), true, 4, 1, 0, 0xBEEF },
        { "Reject of 11 bytes", cat ({ hdr, { 1, 0, 4, 0, 1, 0, 0 } }), false },
        { "version 2", cat ({ hdr, { 2, 0, 2, 0 } }), false },
        { "version 0x0101", cat ({ hdr, { 1, 1, 2, 0 } }), false },
        { "type 0", cat ({ hdr, { 1, 0, 0, 0 } }), false },
        { "type 5", cat ({ hdr, { 1, 0, 5, 0 } }), false },
        { "wrong magic", cat ({ { 0x41, 0x4E, 0x56, 0x43 }, { 1, 0, 2, 0 } }), false },
        { "7 bytes", cat ({ hdr, { 1, 0, 2 } }), false },
        { "empty", {}, false },
    };

    for (const auto& c : cases)
    {
        VodedeCtrlMessage m;
        m.type = 77; // a sentinel the reader must leave alone on failure
        // An empty case passes nullptr with size 0, so the reader is checked on a null buffer as
        // well as on a zero length.
        const bool ok = parseVodedeCtrl (c.data.empty() ? nullptr : c.data.data(), c.data.size(), m);
        ASSERT_EQ (ok, c.ok) << c.what;
        if (! ok)
        {
            EXPECT_EQ (m.type, 77) << c.what;
            continue;
        }
        EXPECT_EQ (m.type, c.type) << c.what;
        EXPECT_EQ (m.streamId, c.stream) << c.what;
        EXPECT_EQ (m.passwordLength, c.passwordLength) << c.what;
        EXPECT_EQ (m.password == nullptr, c.passwordLength == 0) << c.what;
        if (c.passwordLength > 0)
        {
            // The password is not copied: it must point into the input at offset 10, right after
            // the length field.
            EXPECT_EQ (m.password, c.data.data() + 10) << c.what;
        }
        EXPECT_EQ (m.reason, c.reason) << c.what;
    }

    // Accept's three values, and a round trip of the longest Subscribe.
    const auto accept = vodederig::makeRigAccept (0x01020304u, 0xA0B0C0D0u, 7);
    VodedeCtrlMessage m;
    ASSERT_TRUE (parseVodedeCtrl (accept.data(), accept.size(), m));
    EXPECT_EQ (m.acceptA, 0x01020304u);
    EXPECT_EQ (m.acceptB, 0xA0B0C0D0u);
    EXPECT_EQ (m.acceptC, 7u);

    const std::string longest (256, 'q');
    // A 256-byte password with stream 255 gives 10 + 256 + 2 = 268 bytes, the largest Subscribe
    // the writer accepts.
    const auto sub = subscribe (longest, 255);
    ASSERT_EQ (sub.size(), 268u);
    ASSERT_TRUE (parseVodedeCtrl (sub.data(), sub.size(), m));
    EXPECT_EQ (std::string (reinterpret_cast<const char*> (m.password), m.passwordLength), longest);
    EXPECT_EQ (m.streamId, 255u);
}

TEST (WireFormat, AudioReaderChecksLengthMagicAndVersionOnly)
{
    // The sample value depends on both the absolute frame and the channel, so a misplaced sample
    // shows up: frame f, channel 1 holds f + 0.5.
    const auto ramp = [] (uint64_t frame, int ch) { return static_cast<float> (frame) + 0.5f * ch; };
    const auto packet = [&] (uint16_t tag, uint16_t channels, uint16_t frames)
    { return vodederig::makeRigAudioPacket (tag, 0x0102030405060708ull, 44100, channels, frames, ramp); };

    struct Case
    {
        const char* what;
        Bytes data;
        bool ok;
        uint32_t stream = 1;
        size_t samples = 0;
    };
    // Each malformed packet starts from a valid 2-channel, 10-frame packet: its size is off by 4
    // bytes, a magic byte at offset 3 is changed, the version byte at offset 4 is set to 2, or the
    // header is cut to 27 of its 28 bytes.
    auto shorter = packet (1, 2, 10);
    shorter.resize (shorter.size() - 4);
    auto longer = packet (1, 2, 10);
    longer.resize (longer.size() + 4);
    auto magic = packet (1, 2, 10);
    magic[3] = 0x42;
    auto version = packet (1, 2, 10);
    version[4] = 2;
    auto header27 = packet (1, 2, 0);
    header27.resize (27);

    // A packet must be exactly 28 header bytes plus channels × frames floats, so 252 stereo frames
    // give 28 + 504 × 4 = 2044 bytes. Zero channels or frames is valid and yields no samples. The
    // cases expect tags 0 and 256 to give stream 1 and tag 261 to give stream 5.
    const Case cases[] = {
        { "stereo, 10 frames", packet (1, 2, 10), true, 1, 20 },
        { "header only: 2 channels, 0 frames", packet (3, 2, 0), true, 3, 0 },
        { "0 channels", packet (1, 0, 5), true, 1, 0 },
        { "252 stereo frames, 2044 bytes", packet (1, 2, 252), true, 1, 504 },
        { "mono", packet (1, 1, 3), true, 1, 3 },
        { "tag 0 means stream 1", packet (0, 2, 1), true, 1, 2 },
        { "tag 256 means stream 1", packet (256, 2, 1), true, 1, 2 },
        { "tag 261 means stream 5", packet (261, 2, 1), true, 5, 2 },
        { "4 bytes short", shorter, false },
        { "4 bytes long", longer, false },
        { "wrong magic", magic, false },
        { "version 2", version, false },
        { "27 bytes", header27, false },
        { "empty", {}, false },
    };

    for (const auto& c : cases)
    {
        VodedeNetHeader h {};
        h.sampleRate = 12345; // sentinel
        // The samples pointer and the count start at values the reader would not produce, so a
        // failed parse that writes any output is caught.
        const float* samples = reinterpret_cast<const float*> (&h);
        size_t count = 999;
        const bool ok =
            parseVodedeNetPacket (c.data.empty() ? nullptr : c.data.data(), c.data.size(), h, samples, count);
        ASSERT_EQ (ok, c.ok) << c.what;
        if (! ok)
        {
            EXPECT_EQ (h.sampleRate, 12345u) << c.what;
            EXPECT_EQ (count, 999u) << c.what;
            EXPECT_EQ (samples, reinterpret_cast<const float*> (&h)) << c.what;
            continue;
        }
        EXPECT_EQ (vodedeNetStreamId (h), c.stream) << c.what;
        EXPECT_EQ (count, c.samples) << c.what;
        // No samples means a null pointer; otherwise the pointer is into the packet itself, as
        // checked below at offset 28.
        EXPECT_EQ (samples == nullptr, c.samples == 0) << c.what;
        EXPECT_EQ (h.magic, kVodedeAudioMagic);
        EXPECT_EQ (h.version, 1);
        EXPECT_EQ (h.startFrame, 0x0102030405060708ull) << c.what;
        EXPECT_EQ (h.sampleRate, 44100u) << c.what;
    }

    // The fields come from their offsets byte by byte: the 64-bit start frame at offset 12.
    const auto p = packet (0x0A0B, 2, 2);
    // Two stereo frames add 4 floats, or 16 bytes, to the 28-byte header.
    EXPECT_EQ (p.size(), 28u + 16u);
    EXPECT_EQ (p[12], 0x08);
    EXPECT_EQ (p[19], 0x01);
    VodedeNetHeader h;
    const float* s = nullptr;
    size_t n = 0;
    ASSERT_TRUE (parseVodedeNetPacket (p.data(), p.size(), h, s, n));
    EXPECT_EQ (h.streamTag, 0x0A0B);
    EXPECT_EQ (h.channels, 2);
    EXPECT_EQ (h.frames, 2);
    EXPECT_EQ (s, reinterpret_cast<const float*> (p.data() + 28));
    // Samples are interleaved by frame, so index 3 is frame 1, channel 1, and the builder passes
    // the absolute frame startFrame + 1 to ramp.
    EXPECT_EQ (s[3], ramp (0x0102030405060708ull + 1, 1));

    // 253 stereo frames give 28 + 506 × 4 = 2052 bytes, and the builder still produces this size.
    EXPECT_EQ (vodederig::makeRigAudioPacket (1, 0, 48000, 2, 253, ramp).size(), 2052u);
}

TEST (WireFormat, ByteHelpersAreLittleEndian)
{
    // The control helpers in ctrldetail and the audio helpers in detail must agree on
    // little-endian order, so one buffer is written by one set and read by both.
    uint8_t b[8] = {};
    ctrldetail::putU32 (b, 0x11223344u);
    EXPECT_EQ (b[0], 0x44);
    EXPECT_EQ (b[3], 0x11);
    EXPECT_EQ (ctrldetail::getU32 (b), 0x11223344u);
    EXPECT_EQ (detail::getU32 (b), 0x11223344u);
    ctrldetail::putU16 (b + 4, 0xA1B2);
    EXPECT_EQ (b[4], 0xB2);
    EXPECT_EQ (ctrldetail::getU16 (b + 4), 0xA1B2);
    EXPECT_EQ (detail::getU16 (b + 4), 0xA1B2);
    // Reads all 8 bytes to form 0x0000A1B211223344: 44 33 22 11 from putU32, B2 A1 from putU16,
    // and two zero bytes left from the initial fill.
    EXPECT_EQ (detail::getU64 (b), 0x0000A1B211223344ull);
}
