#pragma once

#include <cstdlib>

#include <gtest/gtest.h>
#include <juce_graphics/juce_graphics.h>

namespace vodedetest
{
// Colours match when each channel is within a step or two of rounding.
inline ::testing::AssertionResult sameColour (juce::Colour actual, juce::Colour expected, int tolerance = 2)
{
    const auto close = [tolerance] (int a, int b) { return std::abs (a - b) <= tolerance; };
    if (close (actual.getRed(), expected.getRed()) && close (actual.getGreen(), expected.getGreen())
        && close (actual.getBlue(), expected.getBlue()) && close (actual.getAlpha(), expected.getAlpha()))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual.toDisplayString (true) << " is not "
                                         << expected.toDisplayString (true);
}
} // namespace vodedetest
