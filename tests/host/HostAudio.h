#pragma once

// Playing the local rig's stream through the loaded plug-in, and judging what comes out as a
// listener would: frequency, level, clicks.

#include <cstdint>

#include <juce_audio_processors/juce_audio_processors.h>

namespace corvane
{
struct VodedeShmHeader;
}

namespace vodedehost
{
// What one channel holds, from a stretch of a steady sine.
struct ToneFigures
{
    double frequencyHz = 0.0; // from the interpolated zero crossings
    double amplitude = 0.0;   // √2 × RMS
    int clicks = 0;           // samples whose second difference is far above what the sine allows
    int gaps = 0;             // runs of 32 or more silent samples (the sine never lingers near 0 that long)
    int silentSamples = 0;    // samples in those runs
};

ToneFigures measureTone (const float* samples, int count, double sampleRate);

// The write position and rate of a rig's shared-memory ring, read from its header, so that a
// host can pace itself on the rig's clock.
class RingWatch
{
public:
    explicit RingWatch (const juce::String& shmName);
    ~RingWatch();
    bool isOpen() const { return header != nullptr; }
    uint64_t writePosition() const;
    uint32_t sampleRate() const;

private:
    const corvane::VodedeShmHeader* header = nullptr;
};

// The region name of stream 1 in the advertisement under $HOME; empty when there is none.
juce::String advertisedRegionOfStreamOne();

// Processes blocks of the prepared size until the local source plays, then `seconds` more,
// each block once the rig has written what it needs (the rig's clock paces the host, as a DAW's
// audio card would), pumping the message loop meanwhile so the plug-in's timer runs. `out`
// receives the output from the first audible block on. False with a reason on failure.
bool renderLocalStream (juce::AudioPluginInstance& plugin, double hostRate, int block, const juce::String& shmName,
                        double seconds, juce::AudioBuffer<float>& out, juce::String& error);

// The first sample of channel 0 that is not silent; the buffer's length when none is.
int firstSound (const juce::AudioBuffer<float>& audio);

// Switches the plug-in to the network source, engaged with stream 1 of the rig at `address`, as
// restoring a project saved so would.
void engageNetworkRig (juce::AudioPluginInstance& plugin, const juce::String& address);

// A 16-bit PCM WAV file of the buffer.
bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate);
} // namespace vodedehost
