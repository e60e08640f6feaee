// The window of an instance that takes its rig's password up from the credential store: it shows
// the password in use, so that its next Connect passes that one rather than the stale copy.
#include <gtest/gtest.h>

#include "unit/control/ControlSupport.h"
#include "unit/editor/EditorTestSupport.h"

using corvane::vodede::VodedeCredentialStore;
using corvane::vodede::VodedePluginProcessor;
using vodedetest::EditorTest;
using vodedetest::EditorView;

TEST_F (EditorTest, WindowFollowsThePasswordTakenUpFromTheStore)
{
    ASSERT_TRUE (vodedetest::sharedKeyring().isUp());
    auto rig = vodedetest::startUdpRig ({});
    ASSERT_NE (rig, nullptr);
    rig->update ([] (auto& o) { o.password = "pwb2"; });
    const juce::String host (rig->address());
    ASSERT_TRUE (vodedetest::storeSoon (host, "pw-A"));

    juce::ValueTree tree ("CorvaneVodede");
    tree.setProperty ("mode", 1, nullptr);
    tree.setProperty ("engaged", 1, nullptr);
    tree.setProperty ("host", host, nullptr);
    tree.setProperty ("stream", 1, nullptr);
    juce::MemoryOutputStream project;
    tree.writeToStream (project);

    VodedePluginProcessor p;
    ASSERT_TRUE (vodedetest::pumpUntil (
        [&]
        {
            p.setStateInformation (project.getData(), (int) project.getDataSize());
            return p.networkPassword() == "pw-A";
        }));
    auto editor = openEditor (p);
    EditorView v (*editor);
    EXPECT_EQ (v.password.getText(), "pw-A");
    EXPECT_TRUE (vodedetest::statusBecomes (p, "Wrong password"));

    // Another instance's window files the rig's new password.
    ASSERT_TRUE (vodedetest::storeSoon (host, "pwb2"));

    // Disconnect, Connect: the connect takes the entry up, and the window shows it.
    for (int click = 0; click < 2; ++click)
    {
        v.connect.triggerClick();
        tickAFewTimes();
    }
    EXPECT_TRUE (vodedetest::statusBecomes (p, "Receiving over network"));
    EXPECT_EQ (p.networkPassword(), "pwb2");
    EXPECT_EQ (v.password.getText(), "pwb2");

    // The next Connect passes what the window shows: still the rig's password, not one typed here,
    // so a save leaves the entry to the window that typed it.
    for (int click = 0; click < 2; ++click)
    {
        v.connect.triggerClick();
        tickAFewTimes();
    }
    EXPECT_TRUE (vodedetest::statusBecomes (p, "Receiving over network"));
    const auto calls = VodedeCredentialStore::callsMade();
    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    EXPECT_EQ (VodedeCredentialStore::callsMade(), calls);

    // A password typed and not yet applied stays in the field whatever the instance takes up.
    v.password.setText ("draft", false);
    ASSERT_TRUE (vodedetest::storeSoon (host, "pw-C"));
    p.setSourceMode (VodedePluginProcessor::SourceMode::Network);
    tickAFewTimes();
    EXPECT_EQ (p.networkPassword(), "pw-C");
    EXPECT_EQ (v.password.getText(), "draft");
    p.setSourceMode (VodedePluginProcessor::SourceMode::Local);
}
