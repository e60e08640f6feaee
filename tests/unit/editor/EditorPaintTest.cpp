// What the window paints, checked pixel by pixel at the places the layout fixes.
#include "unit/editor/EditorTestSupport.h"

#include "RigUdpServer.h"

using namespace corvane::vodede;
using vodedetest::EditorTest;
using vodedetest::sameColour;

namespace
{
// Pixels in the area within tolerance of the colour.
int countNear (const juce::Image& img, juce::Rectangle<int> area, juce::Colour colour, int tolerance)
{
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (sameColour (img.getPixelAt (x, y), colour, tolerance))
                ++n;
    return n;
}

bool allBackground (const juce::Image& img, juce::Rectangle<int> area)
{
    return countNear (img, area, brand::bg, 0) == area.getWidth() * area.getHeight();
}

const juce::Rectangle<int> diagnosticsRow { 16, 298, 378, 16 };
const juce::Rectangle<int> bannerArea { 12, 296, 386, 20 };
} // namespace

TEST_F (EditorTest, PaintsHeaderDividerDotAndTagline)
{
    VodedePluginProcessor p; // local, no rig: not connected, no diagnostics
    auto editor = openEditor (p);
    const auto img = paintEditor (*editor);
    ASSERT_EQ (img.getWidth(), 410);
    ASSERT_EQ (img.getHeight(), 354);

    EXPECT_TRUE (sameColour (img.getPixelAt (4, 4), brand::bg));
    EXPECT_TRUE (sameColour (img.getPixelAt (404, 200), brand::bg));

    // Divider from x 16 to 393 on row 56 only.
    for (const int x : { 16, 200, 393 })
        EXPECT_TRUE (sameColour (img.getPixelAt (x, 56), brand::border)) << x;
    for (const auto& [x, y] : { std::pair { 15, 56 }, { 394, 56 }, { 200, 55 }, { 200, 57 } })
        EXPECT_TRUE (sameColour (img.getPixelAt (x, y), brand::bg)) << x << "," << y;

    // The mark's first disc sits near (24.7, 29.7); the title is drawn right of the mark.
    EXPECT_TRUE (sameColour (img.getPixelAt (24, 29), brand::node1, 40));
    EXPECT_GT (countNear (img, { 55, 16, 339, 40 }, brand::text, 30), 50);
    EXPECT_TRUE (allBackground (img, { 44, 16, 11, 40 })); // between mark and title

    // Not connected: a muted dot in the 10 x 10 square at (17, 282).
    EXPECT_TRUE (sameColour (img.getPixelAt (22, 287), brand::textMuted));
    EXPECT_TRUE (sameColour (img.getPixelAt (21, 286), brand::textMuted));
    EXPECT_TRUE (sameColour (img.getPixelAt (15, 287), brand::bg));
    EXPECT_TRUE (sameColour (img.getPixelAt (29, 287), brand::bg));
    // The status text starts at x 36.
    EXPECT_GT (countNear (img, { 36, 276, 358, 22 }, brand::bg, 0), 0);
    EXPECT_LT (countNear (img, { 36, 276, 358, 22 }, brand::bg, 0), 358 * 22);

    // Neither banner nor diagnostics.
    EXPECT_TRUE (allBackground (img, bannerArea));

    // The tagline ends before x 222 and leaves the gap to the info link clear.
    EXPECT_GT (countNear (img, { 16, 320, 206, 18 }, brand::textMuted, 40), 20);
    EXPECT_TRUE (allBackground (img, { 222, 320, 12, 18 }));
}

TEST_F (EditorTest, OutdatedRigShowsTheBannerInPlaceOfTheDiagnostics)
{
    writeLocalAdvert ({ 1 }, "1.2.0");
    VodedePluginProcessor p;
    ASSERT_TRUE (p.isOutdated());
    EXPECT_EQ (p.rigPluginVersionText(), "1.2.0");
    auto editor = openEditor (p);
    auto img = paintEditor (*editor);

    // One faint wash of the warning colour over the whole banner, edge to edge.
    const auto fill = img.getPixelAt (13, 306);
    EXPECT_NEAR (fill.getHue(), brand::warn.getHue(), 0.05f) << fill.toDisplayString (true);
    EXPECT_GT (fill.getPerceivedBrightness(), brand::bg.getPerceivedBrightness());
    EXPECT_LT (fill.getPerceivedBrightness(), brand::warn.getPerceivedBrightness() / 2);
    for (const auto& [x, y] : { std::pair { 396, 306 }, { 200, 297 }, { 200, 314 } })
        EXPECT_TRUE (sameColour (img.getPixelAt (x, y), fill)) << x << "," << y;
    EXPECT_TRUE (sameColour (img.getPixelAt (11, 306), brand::bg));
    EXPECT_TRUE (sameColour (img.getPixelAt (200, 295), brand::bg));
    EXPECT_TRUE (sameColour (img.getPixelAt (200, 316), brand::bg));
    // The banner's text, in the warning colour, from x 16 on.
    EXPECT_GT (countNear (img, diagnosticsRow, brand::warn, 40), 30);
    EXPECT_EQ (countNear (img, { 12, 296, 4, 20 }, brand::warn, 40), 0);

    // The same rig version as this plug-in's: no banner.
    writeLocalAdvert ({ 1 }, JucePlugin_VersionString);
    ASSERT_FALSE (p.isOutdated());
    img = paintEditor (*editor);
    EXPECT_TRUE (allBackground (img, bannerArea));
}

TEST_F (EditorTest, DiagnosticsLineIsDrawnWhenEngaged)
{
    VodedePluginProcessor p;
    p.setSourceMode (VodedePluginProcessor::SourceMode::Network);
    p.setNetworkTarget (juce::String (vodederig::nextOwnLoopbackAddress()), {});
    p.connectNetwork();
    auto editor = openEditor (p);
    ASSERT_EQ (editor->diagText(), "no audio packets received yet");

    const auto img = paintEditor (*editor);
    EXPECT_GT (countNear (img, diagnosticsRow, brand::textMuted, 40), 20);
    EXPECT_EQ (countNear (img, diagnosticsRow, brand::warn, 40), 0);
    p.disconnectNetwork();
}
