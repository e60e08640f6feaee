#include "VodedePluginProcessor.h"

#include "../editor/VodedePluginEditor.h"

namespace corvane::vodede
{

juce::AudioProcessor::BusesProperties VodedePluginProcessor::makeBuses()
{
    return BusesProperties()
        .withInput ("Input", juce::AudioChannelSet::stereo(), true)
        .withOutput ("Output", juce::AudioChannelSet::stereo(), true);
}

VodedePluginProcessor::VodedePluginProcessor()
    : juce::AudioProcessor (makeBuses())
{
    // The first tick is the first look at the local source; construction itself opens nothing.
    startTimerHz (5);
}

VodedePluginProcessor::~VodedePluginProcessor()
{
    stopTimer();
}

const juce::String VodedePluginProcessor::getName() const { return "Corvane Vodede"; }
void VodedePluginProcessor::releaseResources() {}
double VodedePluginProcessor::getTailLengthSeconds() const { return 0.0; }
bool VodedePluginProcessor::acceptsMidi() const { return false; }
bool VodedePluginProcessor::producesMidi() const { return false; }
bool VodedePluginProcessor::hasEditor() const { return true; }
int VodedePluginProcessor::getNumPrograms() { return 1; }
int VodedePluginProcessor::getCurrentProgram() { return 0; }
void VodedePluginProcessor::setCurrentProgram (int) {}
const juce::String VodedePluginProcessor::getProgramName (int) { return {}; }
void VodedePluginProcessor::changeProgramName (int, const juce::String&) {}

juce::AudioProcessorEditor* VodedePluginProcessor::createEditor()
{
    return new VodedePluginEditor (*this);
}

bool VodedePluginProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();
    const auto in = layouts.getMainInputChannelSet();

    if (out != juce::AudioChannelSet::stereo() && out != juce::AudioChannelSet::mono())
        return false;

    return in == out || in == juce::AudioChannelSet::disabled();
}

void VodedePluginProcessor::prepareToPlay (double, int) {}

void VodedePluginProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    buffer.clear();
}

void VodedePluginProcessor::getStateInformation (juce::MemoryBlock&) {}
void VodedePluginProcessor::setStateInformation (const void*, int) {}

void VodedePluginProcessor::timerCallback() {}

} // namespace corvane::vodede

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new corvane::vodede::VodedePluginProcessor();
}
