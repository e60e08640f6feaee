// Loads the plug-in bundle the way a DAW does and prints what a host sees of it; with --render,
// also plays the local rig's stream through it into a WAV file and says what the file holds. With
// --timing the blocks come from an audio thread at the moments a host timing pattern gives on the
// wall clock, and --network plays a network rig's stream instead.
#include <cmath>
#include <cstdio>

#include "HostAudio.h"
#include "HostKit.h"
#include "HostPacing.h"

namespace
{
void print (const juce::String& s) { std::printf ("%s\n", s.toRawUTF8()); }

// Defaults apply when an option is absent; an empty wav means no render, and an empty timing means
// pacing on the rig's clock.
struct Options
{
    juce::String bundle;
    juce::File wav;
    double seconds = 3.0;
    double rate = 48000.0;
    int block = 512;
    juce::String timing, network;
};

void printUsage()
{
    std::printf ("usage: vodede-host [BUNDLE] [--render FILE.wav [--seconds S] [--rate HZ] [--block N]\n"
                 "                                     [--timing T] [--network ADDRESS]]\n"
                 "  BUNDLE      the .vst3 bundle (default: the one this build made)\n"
                 "  --render    play the local rig's stream 1 (found under $HOME) into FILE.wav\n"
                 "  --timing    call the plug-in from an audio thread on the wall clock, timed as T:\n"
                 "                even:N, burst:KxN (K blocks of N back to back per K x N frames),\n"
                 "                split:P/K (each P frames in K random blocks), random:MIN-MAX,\n"
                 "                late:N/MIN-MAX (now and then a block MIN-MAX ms late, then caught up),\n"
                 "                render-ahead:N/MS (blocks of N up to MS ahead of the clock)\n"
                 "  --network   play stream 1 of the network rig at ADDRESS (paced as even:BLOCK\n"
                 "              unless --timing says otherwise)\n");
}

bool parse (const juce::StringArray& args, Options& o)
{
    // Each value option consumes the next argument. An option with no value after it, an unknown
    // option or a second positional argument fails the whole parse.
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
        else if (a == "--timing" && hasValue)
            o.timing = args[++i];
        else if (a == "--network" && hasValue)
            o.network = args[++i];
        else if (! a.startsWith ("--") && o.bundle.isEmpty())
            o.bundle = a;
        else
            return false;
    }
    // Set after the loop, so the default uses the final --block whatever the option order:
    // --network with --block 256 gives even:256.
    if (o.network.isNotEmpty() && o.timing.isEmpty())
        o.timing = "even:" + juce::String (o.block);
    // The timing text is validated here, so renderTimed can dereference the parse result
    // unchecked.
    return o.seconds > 0.0 && o.rate > 0.0 && o.block > 0
           && (o.timing.isEmpty() || vodedehost::parseHostTiming (o.timing));
}

juce::String describeTone (const vodedehost::ToneFigures& f)
{
    // A 0.5 amplitude gives -6.0 dBFS; zero amplitude prints silent instead of taking the
    // logarithm of zero.
    const auto dB =
        f.amplitude > 0.0 ? juce::String (20.0 * std::log10 (f.amplitude), 1) + " dBFS" : juce::String ("silent");
    return juce::String (f.frequencyHz, 1) + " Hz, level " + juce::String (f.amplitude, 3) + " (" + dB + "), clicks "
           + juce::String (f.clicks);
}

// Plays the source on the wall clock, timed by the pattern, until it sounds, then `seconds` more.
bool renderTimed (juce::AudioPluginInstance& plugin, const Options& o, juce::AudioBuffer<float>& out,
                  juce::String& failure)
{
    vodedetest::HostTiming timing (*vodedehost::parseHostTiming (o.timing), o.rate);
    // Prepared again for the pattern's largest block, since a timing can hand over blocks bigger
    // than the loaded size.
    plugin.releaseResources();
    plugin.prepareToPlay (o.rate, timing.maxBlock());
    if (o.network.isNotEmpty())
        vodedehost::engageNetworkRig (plugin, o.network);

    // Five extra seconds let the plug-in start sounding; sound must begin within them, and the
    // kept part starts at the first audible frame.
    const double startAllowance = 5.0;
    auto run = vodedehost::renderPaced (plugin, timing, o.rate, startAllowance + o.seconds);
    const int first = vodedehost::firstSound (run.out);
    if (first >= (int) (startAllowance * o.rate))
    {
        failure = "Could not play the rig's stream: the plug-in played nothing within 5 s";
        return false;
    }
    // Clipped to what follows the start: at 48000 Hz with 3 s asked and sound from frame 60000,
    // 144000 of the 324000 remaining frames are kept.
    const int frames = juce::jmin ((int) (o.seconds * o.rate), run.out.getNumSamples() - first);
    out.setSize (run.out.getNumChannels(), frames);
    for (int c = 0; c < out.getNumChannels(); ++c)
        out.copyFrom (c, 0, run.out, c, first, frames);
    print ("Paced as " + o.timing + ": " + juce::String (run.blocks) + " blocks; the audio thread was up to "
           + juce::String (run.hostLateMs, 1) + " ms late, an ordinary thread up to "
           + juce::String (run.machineLateMs, 1) + " ms");
    return true;
}

// The local rig's stream, paced on the rig's clock (or by the timing on the wall clock); false
// with what to print on failure.
bool renderLocal (juce::AudioPluginInstance& plugin, const Options& o, juce::AudioBuffer<float>& out,
                  juce::String& failure)
{
    juce::String region;
    // Retried every 10 ms up to 500 times, about 5 s, so a rig still starting has time to write
    // its advertisement.
    for (int wait = 0; wait < 500 && region.isEmpty(); ++wait, juce::Thread::sleep (10))
        region = vodedehost::advertisedRegionOfStreamOne();
    if (region.isEmpty())
    {
        failure = "No local rig found under "
                  + juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();
        return false;
    }
    // With a timing the region only proves a rig is present; renderTimed paces on the wall clock,
    // not the ring.
    if (o.timing.isNotEmpty())
        return renderTimed (plugin, o, out, failure);

    // Re-prepared with the chosen rate and block, which may differ from the 48000 Hz and 512
    // frames run loads with.
    plugin.releaseResources();
    plugin.prepareToPlay (o.rate, o.block);
    juce::String error;
    if (vodedehost::renderLocalStream (plugin, o.rate, o.block, region, o.seconds, out, error))
        return true;
    failure = "Could not play the rig's stream: " + error;
    return false;
}

int render (juce::AudioPluginInstance& plugin, const Options& o)
{
    juce::AudioBuffer<float> out;
    juce::String failure;
    // A network rig needs no advertisement, so it goes straight to the timed render.
    if (o.network.isNotEmpty() ? ! renderTimed (plugin, o, out, failure) : ! renderLocal (plugin, o, out, failure))
    {
        print (failure);
        return 1;
    }
    if (! vodedehost::writeWav (o.wav, out, o.rate))
    {
        print ("Could not write " + o.wav.getFullPathName());
        return 1;
    }

    const auto source = o.network.isNotEmpty() ? "network rig's stream" : "rig's stream";
    print ("Rendered " + juce::String (out.getNumSamples() / o.rate, 2) + " s of the " + source + " at "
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
    // Exit codes: 2 for bad arguments, 1 when finding, loading, rendering or writing fails, 0
    // otherwise.
    if (! parse (args, o))
    {
        printUsage();
        return 2;
    }
    // A bundle named on the command line takes precedence over bundlePath.
    const auto path = o.bundle.isNotEmpty() ? o.bundle : vodedehost::bundlePath();
    auto types = vodedehost::describeBundle (path);
    if (types.isEmpty())
    {
        print ("No VST3 plug-in found in " + path);
        return 1;
    }

    // Only the first description is reported, the same one loadPlugin instantiates.
    const auto& d = *types[0];
    print ("Bundle:   " + path);
    print ("Name:     " + d.name);
    print ("Vendor:   " + d.manufacturerName);
    print ("Version:  " + d.version);
    print ("Category: " + d.category);
    print ("Inputs:   " + juce::String (d.numInputChannels) + ", outputs: " + juce::String (d.numOutputChannels));

    juce::String error;
    // Loaded at a fixed 48000 Hz and 512 frames for the report; render prepares again from the
    // options.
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

    // One block of the prepared 512 frames, before any render; the peak printed is channel 0's.
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    plugin->processBlock (buffer, midi);
    print ("Processed one block of 512 frames; peak " + juce::String (buffer.getMagnitude (0, 512)));

    // Rendering runs only when --render named a file.
    const int result = o.wav == juce::File() ? 0 : render (*plugin, o);
    plugin->releaseResources();
    return result;
}
} // namespace

int main (int argc, char** argv)
{
    // Called before the JUCE initialiser, as prepareDisplay requires; argv[0] is left out of the
    // arguments.
    vodedehost::prepareDisplay();
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);
    return run (args);
}
