#pragma once

#include <cstdint>
#include <vector>

#include <juce_core/juce_core.h>

namespace corvane
{

// The DNS-SD service type rigs register and the plug-in browses. DNS-SD accepts only "_tcp" and
// "_udp" as the second label; the rig's audio travels over UDP.
inline constexpr const char* vodedeMdnsServiceType = "_zerarevu._udp";

// One stream a rig advertises in its TXT record.
struct VodedeMdnsStream
{
    uint32_t id = 1;
    juce::String name;
};

// Text that arrived over DNS-SD (TXT values, instance and host names) as a juce::String. Bytes that
// are not well-formed UTF-8 each stand for U+FFFD, and a NUL ends the text: JUCE's strings must hold
// well-formed UTF-8, and text from the network need not be.
juce::String decodeVodedeMdnsText (const unsigned char* bytes, size_t length);

// The rig's half: the TXT record bytes for its settings and streams. Keys "ch", "rate", "auth",
// "pv", then "streams" (when its text fits) and one "s<id>" per named stream, names cut to fit.
std::vector<uint8_t> buildVodedeMdnsTxt (int channels, int sampleRate, bool passwordRequired,
                                         const std::vector<VodedeMdnsStream>& streams);

// The rig's streams from its TXT record: never empty (stream 1 without a name when the record
// lists none usable), ascending by id, no id twice. Accepts any bytes.
std::vector<VodedeMdnsStream> parseVodedeMdnsStreams (const unsigned char* txt, unsigned short length);

// Version code of the plug-in the rig ships ("pv"), 0 when the record names none. Accepts any bytes.
uint32_t parseVodedeMdnsPluginVersion (const unsigned char* txt, unsigned short length);

} // namespace corvane
