#pragma once

// Every datagram the rig's UDP end writes: its audio packets, its answers to a Subscribe, and
// the bad datagrams it sends on purpose. Tests use the same writers to speak to a client directly.

#include <cstdint>
#include <functional>
#include <vector>

namespace vodederig
{

// Bad datagrams the rig can send. Those that a lax reader might take carry samples of
// kMarkerSample at frames the stream is about to play, so taking one shows in the audio.
enum class BadDatagram
{
    TruncatedAudio, // a stereo packet 4 bytes short
    OversizedAudio, // a stereo packet with 4 bytes too many
    WrongMagic,
    WrongVersion,
    TooLongForReceiver, // 253 stereo frames, 2052 bytes: cut on receipt
    Huge,               // 4000 bytes
    Empty,
    ShortAccept,    // 19 bytes
    LongReject,     // 11 bytes, reason 1
    OtherStream,    // well-formed audio of another stream
    MonoAudio,      // well-formed audio of the stream with 1 channel
    StaleDuplicate, // well-formed audio of the stream, 200000 frames behind it: a duplicate held up on the way
    Count
};

constexpr float kMarkerSample = 8.0f;

// Writes an audio packet of frames stereo (or channels) frames, sample values from sampleAt.
std::vector<uint8_t> makeRigAudioPacket (uint16_t streamTag, uint64_t startFrame, uint32_t sampleRate,
                                         uint16_t channels, uint16_t frames,
                                         const std::function<float (uint64_t frame, int channel)>& sampleAt);
std::vector<uint8_t> makeRigAccept (uint32_t a, uint32_t b, uint32_t c);
std::vector<uint8_t> makeRigReject (uint16_t reason);

// Well-formed stereo audio of marker samples under a tag other than streamId's: what a flood
// sends, and BadDatagram::OtherStream.
std::vector<uint8_t> makeRigOtherStreamPacket (uint32_t streamId, uint64_t startFrame, uint32_t sampleRate,
                                               uint16_t frames);

// One bad datagram of the given kind for the subscriber of streamId, over the frames from
// startFrame on, shaped after the stream's packets (framesPerPacket is clamped to 1 to 252).
std::vector<uint8_t> makeRigBadDatagram (BadDatagram kind, uint32_t streamId, uint64_t startFrame, uint32_t sampleRate,
                                         int framesPerPacket);

} // namespace vodederig
