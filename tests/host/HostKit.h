#pragma once

#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

namespace vodedehost
{
// Call first thing in main(), before JUCE starts: makes Xlib thread-safe and keeps its default
// error handler from ending the process on harmless errors when an editor is opened.
void prepareDisplay();

// The built bundle; the VODEDE_BUNDLE environment variable points elsewhere (an installed copy).
juce::String bundlePath();

// Every plug-in description the bundle offers (JUCE's VST3 scan).
juce::OwnedArray<juce::PluginDescription> describeBundle (const juce::String& path);

// The VST3 component behind a loaded instance, as JUCE's hosting holds it; null for other formats.
Steinberg::Vst::IComponent* componentOf (juce::AudioPluginInstance& instance);

// Restores a component state (the plug-in's own bytes) the way JUCE's hosting keeps it: base64
// inside an XML element.
void restoreComponentState (juce::AudioPluginInstance& instance, const juce::MemoryBlock& raw);

// Loads the bundle's first plug-in and prepares it; null with a reason on failure.
std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::String& path, double sampleRate, int blockSize,
                                                       juce::String& error);
} // namespace vodedehost
