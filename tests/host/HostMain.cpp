// Loads the plug-in bundle the way a DAW does and prints what a host sees of it; with --render,
// also plays the local rig's stream through it into a WAV file and says what the file holds.
#include <cmath>
#include <cstdio>

#include "HostAudio.h"
#include "HostKit.h"

namespace
{
void print (const juce::String& s) { std::printf ("%s\n", s.toRawUTF8()); }

struct Options
{
    juce::String bundle;
    juce::File wav;
    double seconds = 3.0;
    double rate = 48000.0;
    int block = 512;
};

void printUsage()
{
    std::printf ("usage: vodede-host [BUNDLE] [--render FILE.wav [--seconds S] [--rate HZ] [--block N]]\n"
                 "  BUNDLE      the .vst3 bundle (default: the one this build made)\n"
                 "  --render    play the local rig's stream 1 (found under $HOME) into FILE.wav\n");
}

bool parse (const juce::StringArray& args, Options& o)
{
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--render" && hasValue)
            o.wav = juce::File::getCurrentWorkingDirectory().getChildFile (args[++i]);
        else if (a == "--seconds" && hasValue)
            o.seconds = args[++i].getDoubleValue();
        else if (a == "--rate" && hasValue)
            o.rate = args[++i].getDoubleValue();
        else if (a == "--block" && hasValue)
            o.block = args[++i].getIntValue();
        else if (! a.startsWith ("--") && o.bundle.isEmpty())
            o.bundle = a;
        else
            return false;
    }
    return o.seconds > 0.0 && o.rate > 0.0 && o.block > 0;
}

juce::String describeTone (const vodedehost::ToneFigures& f)
{
    const auto dB =
        f.amplitude > 0.0 ? juce::String (20.0 * std::log10 (f.amplitude), 1) + " dBFS" : juce::String ("silent");
    return juce::String (f.frequencyHz, 1) + " Hz, level " + juce::String (f.amplitude, 3) + " (" + dB + "), clicks "
           + juce::String (f.clicks);
}

int render (juce::AudioPluginInstance& plugin, const Options& o)
{
    juce::String region;
    for (int wait = 0; wait < 500 && region.isEmpty(); ++wait, juce::Thread::sleep (10))
        region = vodedehost::advertisedRegionOfStreamOne();
    if (region.isEmpty())
    {
        print ("No local rig found under "
               + juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName());
        return 1;
    }

    plugin.releaseResources();
    plugin.prepareToPlay (o.rate, o.block);
    juce::AudioBuffer<float> out;
    juce::String error;
    if (! vodedehost::renderLocalStream (plugin, o.rate, o.block, region, o.seconds, out, error))
    {
        print ("Could not play the rig's stream: " + error);
        return 1;
    }
    if (! vodedehost::writeWav (o.wav, out, o.rate))
    {
        print ("Could not write " + o.wav.getFullPathName());
        return 1;
    }

    print ("Rendered " + juce::String (out.getNumSamples() / o.rate, 2) + " s of the rig's stream at "
           + juce::String ((int) o.rate) + " Hz into " + o.wav.getFullPathName());
    // The first quarter second holds the start; describe the steady part.
    const int skip = juce::jmin (out.getNumSamples() / 2, (int) (0.25 * o.rate));
    for (int c = 0; c < out.getNumChannels(); ++c)
        print ("  channel " + juce::String (c) + (c == 0 ? " (left):  " : " (right): ")
               + describeTone (
                   vodedehost::measureTone (out.getReadPointer (c, skip), out.getNumSamples() - skip, o.rate)));
    return 0;
}

int run (const juce::StringArray& args)
{
    Options o;
    if (! parse (args, o))
    {
        printUsage();
        return 2;
    }
    const auto path = o.bundle.isNotEmpty() ? o.bundle : vodedehost::bundlePath();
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
           + juce::String (plugin->getTailLengthSeconds()) + " s, MIDI in: " + (plugin->acceptsMidi() ? "yes" : "no"));

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    plugin->processBlock (buffer, midi);
    print ("Processed one block of 512 frames; peak " + juce::String (buffer.getMagnitude (0, 512)));

    const int result = o.wav == juce::File() ? 0 : render (*plugin, o);
    plugin->releaseResources();
    return result;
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
