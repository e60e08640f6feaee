// Drawing checks on software images: what a user sees of the controls and the mark.
#include <gtest/gtest.h>

#include "editor/VodedeLookAndFeel.h"
#include "unit/editor/ImageChecks.h"

using namespace corvane::vodede;
using vodedetest::sameColour;

namespace
{
juce::Image blank (int w, int h)
{
    juce::Image img (juce::Image::ARGB, w, h, true, juce::SoftwareImageType());
    return img;
}
} // namespace

TEST (LookAndFeel, ButtonFillFollowsStateAndIgnoresItsOwnColour)
{
    VodedeLookAndFeel lf;
    juce::TextButton button ("Connect");
    button.setSize (120, 28);
    button.setColour (juce::TextButton::buttonColourId, juce::Colours::red);
    button.setToggleState (true, juce::dontSendNotification);

    const auto fill = [&] (bool enabled, bool highlighted, bool down)
    {
        button.setEnabled (enabled);
        auto img = blank (120, 28);
        juce::Graphics g (img);
        lf.drawButtonBackground (g, button, juce::Colours::red, highlighted, down);
        // Rounded corners with a half-pixel inset: the very corner stays clear.
        EXPECT_EQ (img.getPixelAt (0, 0).getAlpha(), 0) << enabled << highlighted << down;
        return img.getPixelAt (60, 14);
    };

    // The accent, whatever colour the button was given and in its on state too; lighter under
    // the mouse, darker while pressed, and pressed wins over the mouse.
    const auto rest = fill (true, false, false), hover = fill (true, true, false), pressed = fill (true, false, true);
    EXPECT_TRUE (sameColour (rest, brand::teal));
    EXPECT_GT (hover.getPerceivedBrightness(), rest.getPerceivedBrightness());
    EXPECT_LT (pressed.getPerceivedBrightness(), rest.getPerceivedBrightness());
    for (const auto shade : { hover, pressed })
        EXPECT_NEAR (shade.getHue(), brand::teal.getHue(), 0.02f) << shade.toDisplayString (true);
    EXPECT_EQ (fill (true, true, true), pressed);

    // Disabled: one fill whatever the flags, unlike every enabled one.
    const auto disabled = fill (false, false, false);
    EXPECT_TRUE (sameColour (disabled, brand::surfaceHi));
    EXPECT_EQ (fill (false, true, true), disabled);
    for (const auto enabled : { rest, hover, pressed })
        EXPECT_NE (disabled, enabled);
}

TEST (LookAndFeel, ComboBoxDrawsFillOutlineAndChevron)
{
    VodedeLookAndFeel lf;
    juce::ComboBox box;
    box.setLookAndFeel (&lf);
    box.setSize (288, 24);
    auto img = blank (288, 24);
    {
        juce::Graphics g (img);
        lf.drawComboBox (g, 288, 24, false, 0, 0, 0, 0, box);
    }
    EXPECT_TRUE (sameColour (img.getPixelAt (100, 12), brand::surface));
    // The chevron's tip lies at (272, 15) and its arms start at (268, 10) and (276, 10).
    EXPECT_TRUE (sameColour (img.getPixelAt (272, 14), brand::teal, 60));
    EXPECT_TRUE (sameColour (img.getPixelAt (268, 10), brand::teal, 90));
    EXPECT_TRUE (sameColour (img.getPixelAt (272, 8), brand::surface));

    // A box's own colours win over the look-and-feel's.
    box.setColour (juce::ComboBox::backgroundColourId, juce::Colours::white);
    auto img2 = blank (288, 24);
    {
        juce::Graphics g (img2);
        lf.drawComboBox (g, 288, 24, true, 0, 0, 0, 0, box);
    }
    EXPECT_TRUE (sameColour (img2.getPixelAt (100, 12), juce::Colours::white));
    box.setLookAndFeel (nullptr);
}

TEST (LookAndFeel, TextFieldUsesItsOwnColoursWithoutFocus)
{
    VodedeLookAndFeel lf;
    juce::TextEditor field;
    field.setLookAndFeel (&lf);
    field.setSize (100, 24);
    field.setColour (juce::TextEditor::backgroundColourId, juce::Colours::white);
    auto img = blank (100, 24);
    {
        juce::Graphics g (img);
        lf.fillTextEditorBackground (g, 100, 24, field);
        lf.drawTextEditorOutline (g, 100, 24, field);
    }
    EXPECT_TRUE (sameColour (img.getPixelAt (50, 12), juce::Colours::white));
    EXPECT_TRUE (sameColour (img.getPixelAt (50, 0), brand::border, 80));
    field.setLookAndFeel (nullptr);
}

TEST (LookAndFeel, FontsAreFixed)
{
    VodedeLookAndFeel lf;
    juce::TextButton button;
    juce::Label label;
    label.setFont (VodedeLookAndFeel::makeFont (30.0f, juce::Font::bold));
    juce::ComboBox box;

    for (const int h : { 10, 28, 100 })
    {
        const auto f = lf.getTextButtonFont (button, h);
        EXPECT_FLOAT_EQ (f.getHeight(), 14.0f);
        EXPECT_TRUE (f.isBold());
    }
    for (const auto& f : { lf.getLabelFont (label), lf.getComboBoxFont (box), lf.getPopupMenuFont() })
    {
        EXPECT_FLOAT_EQ (f.getHeight(), 13.0f);
        EXPECT_FALSE (f.isBold());
    }
}

// A selection and the menu item under the mouse are marked by a wash of the accent over what is
// beneath them: nearer the accent than the unmarked fill, yet darker than the accent itself.
TEST (LookAndFeel, HighlightsAreWashesOfTheAccent)
{
    VodedeLookAndFeel lf;
    const auto distance = [] (juce::Colour a, juce::Colour b)
    {
        return std::abs (a.getRed() - b.getRed()) + std::abs (a.getGreen() - b.getGreen())
               + std::abs (a.getBlue() - b.getBlue());
    };
    const auto checkWash = [&] (juce::Colour marked, juce::Colour unmarked, const char* what)
    {
        EXPECT_LT (distance (marked, brand::teal), distance (unmarked, brand::teal)) << what;
        EXPECT_LT (marked.getPerceivedBrightness(), brand::teal.getPerceivedBrightness()) << what;
    };

    const auto menuItem = [&] (bool highlighted)
    {
        auto img = blank (200, 24);
        juce::Graphics g (img);
        lf.drawPopupMenuBackground (g, 200, 24);
        lf.drawPopupMenuItem (g, { 0, 0, 200, 24 }, false, true, highlighted, false, false, {}, {}, nullptr, nullptr);
        return img.getPixelAt (6, 12);
    };
    checkWash (menuItem (true), menuItem (false), "menu item");

    // Spaces, so that no glyph covers the selection.
    juce::TextEditor field;
    field.setLookAndFeel (&lf);
    field.setSize (200, 24);
    field.setText ("                ", false);
    const auto fieldPixel = [&] { return field.createComponentSnapshot (field.getLocalBounds()).getPixelAt (30, 12); };
    const auto unselected = fieldPixel();
    field.selectAll();
    checkWash (fieldPixel(), unselected, "text selection");
    field.setLookAndFeel (nullptr);
}

TEST (LookAndFeel, LabelsDrawInTheTextColourUnlessGivenTheirOwn)
{
    VodedeLookAndFeel lf;
    juce::Label label ({}, "Rig address");
    label.setLookAndFeel (&lf);
    label.setSize (90, 24);
    label.setColour (juce::Label::backgroundColourId, brand::bg);
    const auto brightest = [&]
    {
        const auto img = label.createComponentSnapshot (label.getLocalBounds());
        float most = 0.0f;
        for (int y = 0; y < img.getHeight(); ++y)
            for (int x = 0; x < img.getWidth(); ++x)
                most = juce::jmax (most, img.getPixelAt (x, y).getPerceivedBrightness());
        return most;
    };

    // The palette's text colour reaches well above the muted one; a label's own colour wins.
    EXPECT_GT (brightest(), brand::textMuted.getPerceivedBrightness() + 0.1f);
    label.setColour (juce::Label::textColourId, brand::textMuted);
    EXPECT_LE (brightest(), brand::textMuted.getPerceivedBrightness() + 0.01f);
    label.setLookAndFeel (nullptr);
}

TEST (CorvaneMark, DrawsAtTheAreasScaleFromItsTopLeftCorner)
{
    auto img = blank (256, 256);
    {
        juce::Graphics g (img);
        drawCorvaneMark (g, { 0.0f, 0.0f, 256.0f, 256.0f });
        // The context is left with the second node's colour.
        g.fillRect (250, 0, 6, 6);
    }
    EXPECT_TRUE (sameColour (img.getPixelAt (66, 66), brand::node1));
    EXPECT_TRUE (sameColour (img.getPixelAt (190, 190), brand::node2));
    EXPECT_TRUE (sameColour (img.getPixelAt (66 - 28, 66), brand::node1, 20)); // inside the 30-unit disc radius
    EXPECT_EQ (img.getPixelAt (66 - 33, 66).getAlpha(), 0);                    // outside it
    EXPECT_GT (img.getPixelAt (128, 128).getAlpha(), 200);                     // on the curve's middle
    EXPECT_EQ (img.getPixelAt (20, 236).getAlpha(), 0);
    EXPECT_TRUE (sameColour (img.getPixelAt (252, 2), brand::node2));

    // A non-square area keeps the mark square at its left end.
    auto wide = blank (120, 70);
    {
        juce::Graphics g (wide);
        drawCorvaneMark (g, { 10.0f, 10.0f, 100.0f, 50.0f });
    }
    const float s = 50.0f / 256.0f;
    EXPECT_TRUE (sameColour (wide.getPixelAt ((int) (10 + 66 * s), (int) (10 + 66 * s)), brand::node1, 40));
    EXPECT_TRUE (sameColour (wide.getPixelAt ((int) (10 + 190 * s), (int) (10 + 190 * s)), brand::node2, 40));
    for (int x = 65; x < 110; ++x)
        EXPECT_EQ (wide.getPixelAt (x, 35).getAlpha(), 0) << x;

    // Nothing at all for an empty area.
    auto none = blank (20, 20);
    {
        juce::Graphics g (none);
        drawCorvaneMark (g, { 0.0f, 0.0f, 0.0f, 20.0f });
    }
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            ASSERT_EQ (none.getPixelAt (x, y).getAlpha(), 0);
}
