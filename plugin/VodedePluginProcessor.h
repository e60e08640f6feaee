#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include <juce_audio_processors/juce_audio_processors.h>

#include "VodedeRingReader.h"
#include "VodedeShmReader.h"

namespace corvane::vodede
{

class VodedePluginProcessor : public juce::AudioProcessor,
                              private juce::Timer
{
public:
    // Values are what the saved state writes as "mode".
    enum class SourceMode : int
    {
        Local = 0,
        Network = 1
    };

    VodedePluginProcessor();
    ~VodedePluginProcessor() override;

    static BusesProperties makeBuses();

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;

    using juce::AudioProcessor::processBlock;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int) override;
    const juce::String getProgramName (int) override;
    void changeProgramName (int, const juce::String&) override;

    void getStateInformation (juce::MemoryBlock&) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    SourceMode getSourceMode() const { return sourceMode.load (std::memory_order_relaxed); }
    bool isNetworkEngaged() const { return netEngaged.load (std::memory_order_relaxed); }
    uint32_t getStreamId() const { return streamId.load (std::memory_order_relaxed); }

    // Stores the mode; the timer's next tick opens or closes the local source to match.
    void setSourceMode (SourceMode mode);

private:
    // Unit tests drive the timer and look at the local source's state through this.
    friend struct VodedeProcessorTestAccess;

    void timerCallback() override;
    void rebuildRing();
    bool closeLocalSource();

    int readLocal (float* dst, int frames);
    uint32_t targetLatencyFrames() const;

    VodedeShmReader shmReader;
    std::optional<corvane::VodedeRingReader> ringReader;
    std::atomic<bool> localReady { false };
    std::atomic<bool> localBusy { false };
    bool resamplingLocal = false;

    std::atomic<bool> netEngaged { false };
    std::atomic<uint32_t> streamId { 1 };
    std::atomic<SourceMode> sourceMode { SourceMode::Local };

    std::atomic<double> localRate { 0.0 };

    double hostRate = 48000.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VodedePluginProcessor)
};

} // namespace corvane::vodede
