#pragma once

#include <cstdint>
#include <string>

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

inline uint32_t currentVodedePluginVersionCode()
{
    return parseVodedeVersionCode (JucePlugin_VersionString);
}

// True only when the rig ships a newer copy of the plug-in than the one running.
inline bool vodedePluginIsOutdated (uint32_t current, uint32_t rig)
{
    return rig != 0 && current != 0 && rig > current;
}

namespace vodede
{
// A juce::String built from a plain char pointer takes the bytes as ASCII; decode them as UTF-8.
inline juce::String utf8 (const char* text)
{
    return juce::String (juce::CharPointer_UTF8 (text));
}
} // namespace vodede

} // namespace corvane
