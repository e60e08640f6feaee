#include "VodedePluginEditor.h"

#include "../plugin/VodedePluginProcessor.h"

namespace corvane::vodede
{

VodedePluginEditor::VodedePluginEditor (VodedePluginProcessor& p)
    : juce::AudioProcessorEditor (p), processor (p)
{
    setSize (410, 354);
}

VodedePluginEditor::~VodedePluginEditor() = default;

void VodedePluginEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black);
    g.setColour (juce::Colours::white);
    g.drawText (processor.getName(), getLocalBounds(), juce::Justification::centred);
}

} // namespace corvane::vodede
