#pragma once

#include <juce_graphics/juce_graphics.h>

// The ten colours of the user interface. Everything the editor draws takes its colours from here;
// derived shades are computed where they are used.
namespace corvane::bridge::brand
{
inline const juce::Colour bg { 0xFF0D0F12 };
inline const juce::Colour surface { 0xFF161B22 };
inline const juce::Colour surfaceHi { 0xFF1E2530 };
inline const juce::Colour border { 0xFF2A313C };
inline const juce::Colour teal { 0xFF5BD6D0 };
inline const juce::Colour text { 0xFFEEF1F5 };
inline const juce::Colour textMuted { 0xFF858C9A };
inline const juce::Colour warn { 0xFFE0A341 };
inline const juce::Colour node1 { 0xFF5C35C4 };
inline const juce::Colour node2 { 0xFF214DA6 };
} // namespace corvane::bridge::brand
