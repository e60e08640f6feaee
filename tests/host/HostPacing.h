#pragma once

// Driving the loaded plug-in as a DAW's audio engine does: blocks on an audio thread of their
// own, each started at the time a host timing pattern gives on the wall clock, while the calling
// thread runs the message loop.

#include <functional>

#include <juce_audio_processors/juce_audio_processors.h>

namespace vodedehost
{
// One block of a host's timing: its frame count and when the host starts it, in seconds from the
// run's start on the host's clock.
struct TimedBlock
{
    int frames = 0;
    double start = 0.0;
};

struct HostTiming
{
    std::function<TimedBlock()> next; // the blocks in order
    int largestBlock = 0;             // the block size to prepare for
};

// A timing from its text: "even:N", "burst:KxN/P" (K blocks of N frames back to back every P
// frames), "split:P/K" (each period of P frames in K blocks of random sizes), "random:MIN-MAX"
// (on-time blocks of random size), "late:N/MIN-MAX" (blocks of N, now and then one MIN to MAX ms
// late, then caught up), "render-ahead:N/MIN-MAX" (blocks of N rendered in batches between MIN
// and MAX ms ahead of the clock). Empty `next` with a reason when the text is none of these.
HostTiming parseHostTiming (const juce::String& text, double hostRate, juce::String& error);

struct PacedRun
{
    juce::AudioBuffer<float> out; // every frame the plug-in gave, in order, from the first block on
    double hostLateMs = 0.0;      // the furthest a block started past its time
    double machineLateMs = 0.0;   // the furthest a 1 ms sleep of another thread overslept meanwhile
    int blocks = 0;
};

// Runs `seconds` of the timing through the prepared plug-in. `watch`, when given, is called about
// once a millisecond from a thread other than the audio one while the run lasts.
PacedRun renderPaced (juce::AudioPluginInstance& plugin, HostTiming& timing, double hostRate, double seconds,
                      const std::function<void()>& watch = {});
} // namespace vodedehost
