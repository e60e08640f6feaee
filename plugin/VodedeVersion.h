#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

namespace corvane
{

// Version code: major << 16 | minor << 8 | patch, each part clamped to 255; 0 means "no version".
inline uint32_t vodedeVersionCode (uint32_t major, uint32_t minor, uint32_t patch)
{
    const auto clamp = [] (uint32_t v) { return v > 255u ? 255u : v; };
    return clamp (major) << 16 | clamp (minor) << 8 | clamp (patch);
}

// Reads "major.minor.patch" from the start of the text. Stops at the first byte that is neither a
// digit nor a dot; a dot before any digit at all means the text holds no version.
inline uint32_t parseVodedeVersionCode (const std::string& text)
{
    uint32_t parts[3] = { 0, 0, 0 };
    int part = 0;
    bool sawDigit = false;

    for (size_t pos = 0; pos < text.size() && part < 3; ++pos)
    {
        const auto c = static_cast<signed char> (text[pos]);

        if (c >= '0' && c <= '9')
        {
            sawDigit = true;
            // Stop growing well before overflow; anything above 255 clamps anyway.
            if (parts[part] < 100000u)
                parts[part] = parts[part] * 10u + static_cast<uint32_t> (c - '0');
        }
        else if (c == '.')
        {
            if (! sawDigit)
                return 0;
            ++part;
        }
        else
        {
            break;
        }
    }

    return sawDigit ? vodedeVersionCode (parts[0], parts[1], parts[2]) : 0u;
}

inline uint32_t currentVodedePluginVersionCode() { return parseVodedeVersionCode (JucePlugin_VersionString); }

// True only when the rig ships a newer copy of the plug-in than the one running.
inline bool vodedePluginIsOutdated (uint32_t current, uint32_t rig)
{
    return rig != 0 && current != 0 && rig > current;
}

// A stream id as rigs write it, in a TXT record or as a key of the advertisement file: digits
// only, 1 to 255. Counting the significant digits first keeps long ids from wrapping around
// into the range ("4294967298" is not stream 2).
inline bool readVodedeStreamId (const juce::String& token, uint32_t& id)
{
    if (token.isEmpty() || ! token.containsOnly ("0123456789"))
        return false;

    if (token.trimCharactersAtStart ("0").length() > 3)
        return false;

    const auto value = token.getIntValue();
    if (value < 1 || value > 255)
        return false;

    id = static_cast<uint32_t> (value);
    return true;
}

namespace vodede
{
// A juce::String built from a plain char pointer takes the bytes as ASCII; decode them as UTF-8.
inline juce::String utf8 (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); }

// Text from outside (the network, a rig's files) as a juce::String. Bytes that are not
// well-formed UTF-8 each stand for U+FFFD, and a NUL ends the text: JUCE's strings must hold
// well-formed UTF-8 (JUCE 7 reads past the end of a malformed one), and outside text need not.
inline juce::String utf8 (const char* text, size_t length)
{
    const auto* bytes = reinterpret_cast<const unsigned char*> (text);
    std::vector<juce::juce_wchar> chars;
    chars.reserve (length + 1);

    for (size_t i = 0; i < length && bytes[i] != 0;)
    {
        const uint32_t lead = bytes[i];
        size_t extra = 0;
        uint32_t code = lead, smallest = 0;

        if (lead >= 0xc2 && lead <= 0xdf)
            extra = 1, code = lead & 0x1f, smallest = 0x80;
        else if (lead >= 0xe0 && lead <= 0xef)
            extra = 2, code = lead & 0x0f, smallest = 0x800;
        else if (lead >= 0xf0 && lead <= 0xf4)
            extra = 3, code = lead & 0x07, smallest = 0x10000;

        bool wellFormed = lead < 0x80 || (extra > 0 && extra < length - i);
        for (size_t k = 1; wellFormed && k <= extra; ++k)
        {
            wellFormed = (bytes[i + k] & 0xc0) == 0x80;
            code = (code << 6) | (bytes[i + k] & 0x3fu);
        }
        // Overlong forms, UTF-16 surrogates and code points beyond U+10FFFF are not well formed.
        if (wellFormed && extra > 0)
            wellFormed = code >= smallest && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);

        if (wellFormed)
        {
            chars.push_back (static_cast<juce::juce_wchar> (code));
            i += 1 + extra;
        }
        else
        {
            chars.push_back (0xfffd);
            ++i;
        }
    }

    chars.push_back (0);
    return juce::String (juce::CharPointer_UTF32 (chars.data()));
}
} // namespace vodede

} // namespace corvane
