/*
 * Maps JUCE colour IDs to the brand colours in its constructor and overrides drawing for buttons,
 * text editors and combo boxes so they share one rounded shape built from shapeArea and
 * cornerSize. Fonts come from makeFont, which the editor also calls directly for its own text. The
 * editor installs this look-and-feel with setLookAndFeel and detaches it in its destructor.
 * drawCorvaneMark is a free function that paints the mark into whatever area it is given.
 */
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "VodedeBrand.h"

namespace corvane::vodede
{

namespace brand = corvane::bridge::brand;

// Flat rounded controls in the brand colours, with fixed fonts.
class VodedeLookAndFeel : public juce::LookAndFeel_V4
{
public:
    VodedeLookAndFeel()
    {
        setColour (juce::ResizableWindow::backgroundColourId, brand::bg);
        setColour (juce::ComboBox::backgroundColourId, brand::surface);
        setColour (juce::ComboBox::outlineColourId, brand::border);
        setColour (juce::ComboBox::textColourId, brand::text);
        setColour (juce::ComboBox::arrowColourId, brand::teal);
        setColour (juce::TextEditor::backgroundColourId, brand::surface);
        setColour (juce::TextEditor::outlineColourId, brand::border);
        setColour (juce::TextEditor::focusedOutlineColourId, brand::teal);
        setColour (juce::TextEditor::textColourId, brand::text);
        setColour (juce::TextEditor::highlightColourId, brand::teal.withAlpha (0.3f));
        setColour (juce::TextEditor::highlightedTextColourId, brand::bg);
        setColour (juce::CaretComponent::caretColourId, brand::teal);
        setColour (juce::TextButton::buttonColourId, brand::teal);
        // Both text colours are bg, so button text stays dark on the teal fill whether or not the
        // button is toggled on.
        setColour (juce::TextButton::textColourOnId, brand::bg);
        setColour (juce::TextButton::textColourOffId, brand::bg);
        setColour (juce::PopupMenu::backgroundColourId, brand::surfaceHi);
        setColour (juce::PopupMenu::textColourId, brand::text);
        setColour (juce::PopupMenu::highlightedBackgroundColourId, brand::teal.withAlpha (0.22f));
        setColour (juce::PopupMenu::highlightedTextColourId, brand::text);
        setColour (juce::Label::textColourId, brand::text);
    }

    ~VodedeLookAndFeel() override = default;

    void drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&, bool highlighted,
                               bool down) override
    {
        // A press wins over hover, and a disabled button is surfaceHi whatever its state; the
        // colour JUCE passes in is ignored, so buttonColourId does not reach these backgrounds.
        auto colour = brand::teal;
        if (down)
            colour = brand::teal.darker (0.18f);
        else if (highlighted)
            colour = brand::teal.brighter (0.06f);
        if (! button.isEnabled())
            colour = brand::surfaceHi;

        g.setColour (colour);
        // The half-pixel inset matches shapeArea, so buttons line up with the editors and combo
        // boxes beside them.
        g.fillRoundedRectangle (button.getLocalBounds().toFloat().reduced (0.5f), cornerSize);
    }

    juce::Font getTextButtonFont (juce::TextButton&, int) override { return makeFont (14.0f, juce::Font::bold); }

    void fillTextEditorBackground (juce::Graphics& g, int width, int height, juce::TextEditor& editor) override
    {
        g.setColour (editor.findColour (juce::TextEditor::backgroundColourId));
        g.fillRoundedRectangle (shapeArea (width, height), cornerSize);
    }

    void drawTextEditorOutline (juce::Graphics& g, int width, int height, juce::TextEditor& editor) override
    {
        // Passing true counts focus held by a child of the editor as well.
        const bool focused = editor.hasKeyboardFocus (true) && editor.isEnabled();
        g.setColour (focused ? brand::teal : editor.findColour (juce::TextEditor::outlineColourId));
        // The focused outline is drawn in teal directly and 1.6 px wide, against 1.0 px otherwise.
        g.drawRoundedRectangle (shapeArea (width, height), cornerSize, focused ? 1.6f : 1.0f);
    }

    juce::Font getPopupMenuFont() override { return makeFont (13.0f, juce::Font::plain); }

    void drawComboBox (juce::Graphics& g, int width, int height, bool, int, int, int, int, juce::ComboBox& box) override
    {
        const auto area = shapeArea (width, height);
        g.setColour (box.findColour (juce::ComboBox::backgroundColourId));
        g.fillRoundedRectangle (area, cornerSize);
        g.setColour (box.findColour (juce::ComboBox::outlineColourId));
        g.drawRoundedRectangle (area, cornerSize, 1.0f);

        // The chevron sits 16 px from the right edge, centred vertically: 8 px wide and 5 px tall,
        // from (cx - 4, cy - 2) down to (cx, cy + 3) and back up to (cx + 4, cy - 2).
        const auto cx = (float) width - 16.0f;
        const auto cy = (float) height * 0.5f;
        juce::Path chevron;
        chevron.startNewSubPath (cx - 4.0f, cy - 2.0f);
        chevron.lineTo (cx, cy + 3.0f);
        chevron.lineTo (cx + 4.0f, cy - 2.0f);
        g.setColour (box.findColour (juce::ComboBox::arrowColourId));
        g.strokePath (chevron,
                      juce::PathStrokeType (1.6f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }

    juce::Font getComboBoxFont (juce::ComboBox&) override { return makeFont (13.0f, juce::Font::plain); }
    juce::Font getLabelFont (juce::Label&) override { return makeFont (13.0f, juce::Font::plain); }

    // Shared by every rounded shape drawn here, so all controls have the same corners.
    static constexpr float cornerSize = 7.0f;

    // The font constructor from a height and style flags is the one JUCE 7 has; JUCE 8 prefers
    // FontOptions.
    static juce::Font makeFont (float height, int style)
    {
#if JUCE_MAJOR_VERSION >= 8
        return juce::Font (juce::FontOptions (height, style));
#else
        return juce::Font (height, style);
#endif
    }

private:
    static juce::Rectangle<float> shapeArea (int width, int height)
    {
        // Insetting by half a pixel keeps a 1 px stroke centred on the edge inside the component,
        // where it would otherwise be half clipped.
        return juce::Rectangle<float> (0.0f, 0.0f, (float) width, (float) height).reduced (0.5f);
    }
};

// The product mark: a curved stroke between two discs, shaded from one disc's colour to the
// other's, drawn from a 256-unit design square anchored at the area's top-left corner.
inline void drawCorvaneMark (juce::Graphics& g, juce::Rectangle<float> area)
{
    // The factor is 1/256, mapping the design square onto the shorter side: a 26 px area gives s =
    // 0.1015625, discs of about 6.1 px and a stroke of about 2.4 px.
    const float s = juce::jmin (area.getWidth(), area.getHeight()) * 0.00390625f;
    // Scaling before translating keeps the design origin on the area's top-left corner at any
    // size.
    const auto toArea = juce::AffineTransform::scale (s).translated (area.getX(), area.getY());

    juce::Point<float> first (66.0f, 66.0f), second (190.0f, 190.0f);
    juce::Path curve;
    curve.startNewSubPath (first);
    // Control points at the opposite corners bend the line between the discs into an S.
    curve.cubicTo (190.0f, 66.0f, 66.0f, 190.0f, second.x, second.y);
    curve.applyTransform (toArea);
    // The endpoints go through the same transform so the gradient and the discs stay aligned with
    // the transformed curve.
    first.applyTransform (toArea);
    second.applyTransform (toArea);

    g.setGradientFill (juce::ColourGradient (brand::node1, first, brand::node2, second, false));
    g.strokePath (curve, juce::PathStrokeType (24.0f * s, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));

    // The discs are filled after the stroke, so they cover its rounded ends.
    const float disc = 60.0f * s;
    g.setColour (brand::node1);
    g.fillEllipse (juce::Rectangle<float> (disc, disc).withCentre (first));
    g.setColour (brand::node2);
    g.fillEllipse (juce::Rectangle<float> (disc, disc).withCentre (second));
}

} // namespace corvane::vodede
