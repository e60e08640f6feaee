/*
 * Tests for the version-code helpers: reading version text, packing three parts into one code, the
 * plugin's own code, the outdated check, and the UTF-8 text helper. Each parse case is compared
 * against the code built from its expected parts.
 */
#include <gtest/gtest.h>

#include "plugin/VodedeVersion.h"

using namespace corvane;

TEST (VersionCode, ParsesTextsAsThePluginReadsThem)
{
    struct Case
    {
        std::string text;
        uint32_t major, minor, patch;
    };
    // Each part is the run of digits at its start, so "1.2.3-beta" still reads 1.2.3. An empty or
    // non-digit part reads 0, as in "1..2" → 1.0.2 and "1.x" → 1.0.0. If the very first character
    // is not a digit, the result is all zero ("v1.2.3", ".1"). Parts past the third are ignored,
    // and each part is capped at 255, even for twenty digits.
    const Case cases[] = {
        { "1.1.0", 1, 1, 0 },
        { "", 0, 0, 0 },
        { "2", 2, 0, 0 },
        { "1.2", 1, 2, 0 },
        { "1.2.", 1, 2, 0 },
        { "1..2", 1, 0, 2 },
        { ".", 0, 0, 0 },
        { ".1", 0, 0, 0 },
        { "1.2.3.4", 1, 2, 3 },
        { "1.2.3.", 1, 2, 3 },
        { "1.2.3-beta", 1, 2, 3 },
        { "1.2.3 ", 1, 2, 3 },
        { "v1.2.3", 0, 0, 0 },
        { " 1.2.3", 0, 0, 0 },
        { "-1.2.3", 0, 0, 0 },
        { "1.x", 1, 0, 0 },
        { "1.-2", 1, 0, 0 },
        { "300.2.1", 255, 2, 1 },
        { "256.256.256", 255, 255, 255 },
        { "1234567.0.0", 255, 0, 0 },
        { "0.0.0", 0, 0, 0 },
        { "1\xc3\xa9", 1, 0, 0 },
        { "99999999999999999999.1", 255, 1, 0 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (parseVodedeVersionCode (c.text), vodedeVersionCode (c.major, c.minor, c.patch))
            << '"' << c.text << '"';
}

TEST (VersionCode, ComposesAndCompares)
{
    // Each part takes one byte: 1·65536 + 2·256 + 3 = 66051. A part of 300 is capped to 255 before
    // packing.
    EXPECT_EQ (vodedeVersionCode (1, 2, 3), 66051u);
    EXPECT_EQ (vodedeVersionCode (300, 0, 0), vodedeVersionCode (255, 0, 0));
    // 65792 = 1·65536 + 1·256, which is version 1.1.0.
    EXPECT_EQ (currentVodedePluginVersionCode(), 65792u);

    const auto current = currentVodedePluginVersionCode();
    // Outdated only when the other code is newer than the current one; a code of 0 on either side
    // never counts as outdated.
    EXPECT_TRUE (vodedePluginIsOutdated (current, vodedeVersionCode (1, 2, 0)));
    EXPECT_FALSE (vodedePluginIsOutdated (current, vodedeVersionCode (1, 1, 0)));
    EXPECT_FALSE (vodedePluginIsOutdated (current, vodedeVersionCode (1, 0, 9)));
    EXPECT_FALSE (vodedePluginIsOutdated (current, 0));
    EXPECT_FALSE (vodedePluginIsOutdated (0, vodedeVersionCode (1, 2, 0)));
}

TEST (Utf8Text, DecodesMultiByteCharacters)
{
    const auto s = vodede::utf8 ("Searching\xe2\x80\xa6");
    // The three UTF-8 bytes of U+2026 decode to a single character, so nine letters plus the
    // ellipsis give a length of 10.
    EXPECT_EQ (s.length(), 10);
    EXPECT_EQ (s[9], (juce::juce_wchar) 0x2026);
    EXPECT_EQ (vodede::utf8 ("plain"), juce::String ("plain"));
}
