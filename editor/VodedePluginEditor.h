#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace corvane::vodede
{

class VodedePluginProcessor;

class VodedePluginEditor : public juce::AudioProcessorEditor
{
public:
    explicit VodedePluginEditor (VodedePluginProcessor&);
    ~VodedePluginEditor() override;

    void paint (juce::Graphics&) override;

private:
    VodedePluginProcessor& processor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VodedePluginEditor)
};

} // namespace corvane::vodede
