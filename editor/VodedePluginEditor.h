#pragma once

#include <cstdint>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "VodedeLookAndFeel.h"

namespace corvane::vodede
{

class VodedePluginProcessor;

// The plug-in's window: source, stream, rig and password controls, connect button, status line,
// network diagnostics and the outdated-version banner. It changes the processor only from its
// controls' reactions and learns everything else by polling it four times a second.
class VodedePluginEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    explicit VodedePluginEditor (VodedePluginProcessor&);
    ~VodedePluginEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    // The network diagnostics line; empty unless a network connection is engaged.
    juce::String diagText() const;

    // Where the two footer links lead.
    static constexpr const char* infoPageUrl = "https://corvane.example/vodede";
    static constexpr const char* supportPageUrl = "https://corvane.example/support";

private:
    void timerCallback() override;

    void applyMode();
    void applyNetworkTarget();
    bool shownModeDiffers() const;
    void toggleConnect();
    void updateConnectButton();
    void refreshStreams (bool restored = false);
    void refreshRigs();
    void followRestore (uint32_t now);

    VodedePluginProcessor& vodedeProcessor;
    // Declared before the controls so that it outlives all of them.
    VodedeLookAndFeel lookAndFeel;

    juce::ComboBox modeBox;
    juce::Label streamLabel, rigLabel, addressLabel, passwordLabel;
    juce::ComboBox streamBox;
    juce::ComboBox rigBox;
    juce::TextEditor addressEditor;
    juce::TextEditor passwordEditor;
    juce::TextButton connectButton { "Connect" };

    // Host of each rigBox item, in item order: item id i + 1 is element i.
    juce::StringArray rigHosts;
    uint32_t rigSearchStartMs = 0; // 0: the search for rigs has not begun
    uint64_t lastPacketCount = 0;
    uint32_t lastPacketMs = 0; // 0: no previous engaged tick
    double packetRate = 0.0;   // smoothed audio packets per second

    // Text and address are given here: JUCE 7's URL copy-assignment (which setURL uses) copies an
    // empty block through a null pointer, which the UB sanitizer rejects.
    juce::HyperlinkButton infoLink { "What is this?", juce::URL (infoPageUrl) };
    juce::HyperlinkButton supportLink { "Support", juce::URL (supportPageUrl) };

    // Texts of the streamBox items as last put in.
    juce::StringArray lastStreamLabels;

    // The processor's restore count that the window last showed.
    uint32_t restoresShown = 0;

    // The processor's password as the field last showed it. The processor may take up its rig's
    // stored password on its own; the field follows while it holds nothing typed.
    juce::String passwordShown;
    void followPassword();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VodedePluginEditor)
};

} // namespace corvane::vodede
