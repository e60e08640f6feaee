// Loads the plug-in bundle the way a DAW does and prints what a host sees of it.
#include <cstdio>

#include "HostKit.h"

namespace
{
void print (const juce::String& s) { std::printf ("%s\n", s.toRawUTF8()); }

int run (const juce::StringArray& args)
{
    const auto path = args.size() > 0 ? args[0] : vodedehost::bundlePath();
    auto types = vodedehost::describeBundle (path);
    if (types.isEmpty())
    {
        print ("No VST3 plug-in found in " + path);
        return 1;
    }

    const auto& d = *types[0];
    print ("Bundle:   " + path);
    print ("Name:     " + d.name);
    print ("Vendor:   " + d.manufacturerName);
    print ("Version:  " + d.version);
    print ("Category: " + d.category);
    print ("Inputs:   " + juce::String (d.numInputChannels) + ", outputs: " + juce::String (d.numOutputChannels));

    juce::String error;
    auto plugin = vodedehost::loadPlugin (path, 48000.0, 512, error);
    if (plugin == nullptr)
    {
        print ("Could not load: " + error);
        return 1;
    }

    for (const bool isInput : { true, false })
        for (int i = 0; i < plugin->getBusCount (isInput); ++i)
            if (auto* bus = plugin->getBus (isInput, i))
                print (juce::String (isInput ? "Input bus:  " : "Output bus: ") + bus->getName() + " ("
                       + bus->getCurrentLayout().getDescription() + ")");

    for (auto* p : plugin->getParameters())
        print ("Parameter:  " + p->getName (64));

    print ("Programs: " + juce::String (plugin->getNumPrograms()) + ", tail: "
           + juce::String (plugin->getTailLengthSeconds()) + " s, MIDI in: "
           + (plugin->acceptsMidi() ? "yes" : "no"));

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    plugin->processBlock (buffer, midi);
    print ("Processed one block of 512 frames; peak " + juce::String (buffer.getMagnitude (0, 512)));
    plugin->releaseResources();
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    vodedehost::prepareDisplay();
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);
    return run (args);
}
