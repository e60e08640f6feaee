#pragma once

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "editor/VodedePluginEditor.h"
#include "unit/editor/ImageChecks.h"
#include "plugin/VodedePluginProcessor.h"
#include "support/ProcessorTestAccess.h"
#include "support/TempHome.h"
#include "support/TestSupport.h"

namespace vodedetest
{
// The editor's controls as a user finds them, each by its component ID.
struct EditorView
{
    explicit EditorView (juce::Component& editor)
        : mode (control<juce::ComboBox> (editor, "mode")),
          streamLabel (control<juce::Label> (editor, "streamLabel")),
          rigLabel (control<juce::Label> (editor, "rigLabel")),
          addressLabel (control<juce::Label> (editor, "addressLabel")),
          passwordLabel (control<juce::Label> (editor, "passwordLabel")),
          stream (control<juce::ComboBox> (editor, "stream")),
          rig (control<juce::ComboBox> (editor, "rig")),
          address (control<juce::TextEditor> (editor, "address")),
          password (control<juce::TextEditor> (editor, "password")),
          connect (control<juce::TextButton> (editor, "connect")),
          infoLink (control<juce::HyperlinkButton> (editor, "infoLink")),
          supportLink (control<juce::HyperlinkButton> (editor, "supportLink"))
    {
    }

    juce::ComboBox& mode;
    juce::Label &streamLabel, &rigLabel, &addressLabel, &passwordLabel;
    juce::ComboBox& stream;
    juce::ComboBox& rig;
    juce::TextEditor& address;
    juce::TextEditor& password;
    juce::TextButton& connect;
    juce::HyperlinkButton &infoLink, &supportLink;

    // What a combo box shows: its selected item, or its empty text.
    static juce::String shown (const juce::ComboBox& box)
    {
        return box.getSelectedId() != 0 ? box.getText() : box.getTextWhenNothingSelected();
    }

    static juce::StringArray items (const juce::ComboBox& box)
    {
        juce::StringArray texts;
        for (int i = 0; i < box.getNumItems(); ++i)
            texts.add (box.getItemText (i));
        return texts;
    }

private:
    template <typename T>
    static T& control (juce::Component& editor, const char* id)
    {
        auto* c = dynamic_cast<T*> (editor.findChildWithID (id));
        // A missing control, or one of another kind, ends the test here rather than in a crash.
        if (c == nullptr)
            throw std::runtime_error (std::string ("no control \"") + id + "\" of the expected type");
        return *c;
    }
};

// Each test gets its own HOME (where the local advertisement is looked for) and a system bus
// address that leads nowhere, so that no daemon of the machine adds rigs to the discovery list:
// rigs come only from the test.
class EditorTest : public ::testing::Test
{
protected:
    EditorTest() { ::setenv ("AVAHI_COMPAT_NOWARN", "1", 1); }

    // The local rig's advertisement of the given stream ids; no region behind them. By default
    // the rig ships this very version of the plug-in.
    void writeLocalAdvert (std::initializer_list<int> ids, const juce::String& pluginVersion = JucePlugin_VersionString)
    {
        juce::String streams;
        for (const int id : ids)
            streams << (streams.isEmpty() ? "" : ",") << "\"" << id << "\": { \"shmName\": \"/vodede-editor-none-"
                    << (int) ::getpid() << "-" << id << "\", \"channels\": 2, \"ringFrames\": 8192 }";
        home.writeAdvert ("{ \"pid\": " + juce::String ((int) ::getpid()) + ", \"pluginVersion\": \"" + pluginVersion
                          + "\", \"streams\": { " + streams + " } }");
    }

    void removeLocalAdvert() { home.advertFile().deleteFile(); }

    static std::unique_ptr<corvane::vodede::VodedePluginEditor> openEditor (corvane::vodede::VodedePluginProcessor& p)
    {
        return std::unique_ptr<corvane::vodede::VodedePluginEditor> (
            dynamic_cast<corvane::vodede::VodedePluginEditor*> (p.createEditor()));
    }

    // Enough time for a few of the editor's 250 ms ticks.
    static void tickAFewTimes() { pumpFor (800); }

    static juce::Image paintEditor (juce::Component& editor)
    {
        return editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
    }

    TempHome home;
    ScopedEnv noSystemBus { "DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.folder().getFullPathName() + "/no-bus" };
};
} // namespace vodedetest
