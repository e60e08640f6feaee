#pragma once

// Driving the loaded plug-in as a DAW's audio engine does: blocks on an audio thread of their
// own, each started at the moment a host timing pattern gives on the wall clock, while the
// calling thread runs the message loop.

#include <functional>
#include <optional>

#include <juce_audio_processors/juce_audio_processors.h>

#include "support/HostTiming.h"

namespace vodedehost
{
// A timing pattern from its text: "even:N", "burst:KxN" (K blocks of N frames back to back once
// per K × N frames; "burst:KxN/P" with P = K × N also reads), "split:P/K" (each period of P frames
// in K blocks of random sizes), "random:MIN-MAX" (on-time blocks of random size), "late:N/MIN-MAX"
// (blocks of N, now and then one MIN to MAX ms late, then caught up), "render-ahead:N/MS" (blocks
// of N rendered up to MS ahead of the clock). Empty when the text is none of these.
std::optional<vodedetest::HostTiming::Pattern> parseHostTiming (const juce::String& text);

struct PacedRun
{
    juce::AudioBuffer<float> out; // every frame the plug-in gave, in order, from the first block on
    double hostLateMs = 0.0;      // the furthest a block started past its moment (or past the end of the block before)
    double machineLateMs = 0.0;   // the furthest a 1 ms sleep of an ordinary thread overslept meanwhile
    int blocks = 0;
};

// Runs `seconds` of the timing through the plug-in, prepared for the timing's largest block.
// `watch`, when given, is called about once a millisecond from a thread other than the audio one
// while the run lasts.
PacedRun renderPaced (juce::AudioPluginInstance& plugin, vodedetest::HostTiming& timing, double hostRate,
                      double seconds, const std::function<void()>& watch = {});
} // namespace vodedehost
