// The editor's controls driven as a user drives them, checked against the processor's state and
// against what the window shows.
#include "unit/editor/EditorTestSupport.h"

#include "RigUdpServer.h"

using namespace corvane::vodede;
using vodedetest::EditorView;
using Mode = VodedePluginProcessor::SourceMode;
using A = VodedeProcessorTestAccess;
using corvane::VodedeMdnsStream;

namespace
{
const juce::String searching = corvane::vodede::utf8 ("Searching\xe2\x80\xa6");

DiscoveredRig makeRig (const juce::String& name, const juce::String& host,
                       std::vector<VodedeMdnsStream> streams = { { 1, {} } })
{
    return { name, host, 8713, std::move (streams), 0 };
}

void select (juce::ComboBox& box, int id) { box.setSelectedId (id, juce::sendNotificationSync); }

// Types as a user does: focus-free insertion at the caret, after whatever is there.
void typeInto (juce::TextEditor& field, const juce::String& text)
{
    field.selectAll();
    field.insertTextAtCaret (text);
}

bool click (juce::Button& button)
{
    const auto before = button.getButtonText();
    button.triggerClick();
    return vodedetest::pumpUntil ([&] { return button.getButtonText() != before; });
}

using vodedetest::EditorTest;
} // namespace

TEST_F (EditorTest, OpeningAndClosingTheWindowChangesNothingInTheProcessor)
{
    VodedePluginProcessor p;
    p.setSourceMode (Mode::Network);
    p.setNetworkTarget ("studio.local", " pass word ");
    p.setStreamId (12);
    A::addRig (p, makeRig ("Studio A", "a.local"));

    auto editor = openEditor (p);
    ASSERT_NE (editor, nullptr);
    EditorView v (*editor);
    EXPECT_EQ (editor->getNumChildComponents(), 12);
    EXPECT_EQ (editor->getWidth(), 410);
    EXPECT_EQ (editor->getHeight(), 354);
    EXPECT_FALSE (editor->isResizable());

    // What the window read from the processor.
    EXPECT_EQ (v.mode.getSelectedId(), 2);
    EXPECT_EQ (v.mode.getText(), "Network (another Mac)");
    EXPECT_EQ (v.address.getText(), "studio.local");
    EXPECT_EQ (v.password.getText(), " pass word ");
    EXPECT_EQ (v.password.getPasswordCharacter(), (juce::juce_wchar) '*');
    EXPECT_EQ (v.connect.getButtonText(), "Connect");
    // No rig serves "studio.local", so the processor offers streams 1 to 8; 12 is not among them.
    EXPECT_EQ (v.stream.getNumItems(), 8);
    EXPECT_EQ (EditorView::shown (v.stream), "Stream 12 is not published");
    EXPECT_EQ (EditorView::shown (v.rig), searching);
    EXPECT_EQ (v.address.getTextToShowWhenEmpty(), "e.g. 192.168.1.42");

    // The first ticks fill the rig list from the processor's discovery list.
    ASSERT_TRUE (vodedetest::pumpUntil ([&] { return v.rig.getNumItems() == 1; }));
    EXPECT_EQ (v.rig.getItemText (0), "Studio A  (a.local)");
    EXPECT_EQ (v.rig.getSelectedId(), 0);
    tickAFewTimes();

    const auto unchanged = [&]
    {
        EXPECT_EQ (p.getSourceMode(), Mode::Network);
        EXPECT_FALSE (p.isNetworkEngaged());
        EXPECT_EQ (p.networkHost(), "studio.local");
        EXPECT_EQ (p.networkPassword(), " pass word ");
        EXPECT_EQ (p.getStreamId(), 12u);
        // Applying the mode would have restarted discovery and emptied this list.
        EXPECT_EQ (p.discoveredRigs().size(), 1u);
    };
    unchanged();
    editor.reset();
    unchanged();
}

TEST_F (EditorTest, ModeChoiceSwitchesTheSourceAndTheLayout)
{
    VodedePluginProcessor p;
    auto editor = openEditor (p);
    EditorView v (*editor);
    juce::Component* network[] = { &v.rigLabel,      &v.rig,      &v.addressLabel, &v.address,
                                   &v.passwordLabel, &v.password, &v.connect };
    const juce::Rectangle<int> networkBounds[] = { { 16, 134, 90, 24 },   { 106, 134, 288, 24 }, { 16, 164, 90, 24 },
                                                   { 106, 164, 288, 24 }, { 16, 194, 90, 24 },   { 106, 194, 288, 24 },
                                                   { 16, 226, 120, 28 } };

    // Every layout: the fixed rows in place, the network controls shown or hidden, and placed
    // where the table puts them once they have been shown.
    const auto checkLayout = [&] (bool networkShown, bool networkPlaced)
    {
        EXPECT_EQ (v.mode.getBounds(), juce::Rectangle<int> (16, 62, 378, 28));
        EXPECT_EQ (v.streamLabel.getBounds(), juce::Rectangle<int> (16, 100, 90, 24));
        EXPECT_EQ (v.stream.getBounds(), juce::Rectangle<int> (106, 100, 288, 24));
        EXPECT_EQ (v.infoLink.getBounds(), juce::Rectangle<int> (234, 320, 90, 18));
        EXPECT_EQ (v.supportLink.getBounds(), juce::Rectangle<int> (334, 320, 60, 18));
        for (auto* c : { &v.mode, &v.stream })
            EXPECT_TRUE (c->isVisible());
        for (size_t i = 0; i < std::size (network); ++i)
        {
            EXPECT_EQ (network[i]->isVisible(), networkShown) << i;
            if (networkPlaced)
            {
                EXPECT_EQ (network[i]->getBounds(), networkBounds[i]) << i;
            }
        }
    };

    EXPECT_EQ (v.mode.getSelectedId(), 1);
    EXPECT_EQ (v.mode.getText(), "Local (same Mac)");
    checkLayout (false, false);

    select (v.mode, 2);
    EXPECT_EQ (p.getSourceMode(), Mode::Network);
    checkLayout (true, true);

    // Back to local: hidden where they stood.
    select (v.mode, 1);
    EXPECT_EQ (p.getSourceMode(), Mode::Local);
    checkLayout (false, true);

    // The texts a user reads next to the controls, and the links' addresses.
    EXPECT_EQ (v.streamLabel.getText(), "Stream");
    EXPECT_EQ (v.rigLabel.getText(), "Rig");
    EXPECT_EQ (v.addressLabel.getText(), "Rig address");
    EXPECT_EQ (v.passwordLabel.getText(), "Password");
    EXPECT_EQ (v.infoLink.getButtonText(), "What is this?");
    EXPECT_EQ (v.supportLink.getButtonText(), "Support");
    EXPECT_EQ (v.infoLink.getURL().toString (false), VodedePluginEditor::infoPageUrl);
    EXPECT_EQ (v.supportLink.getURL().toString (false), VodedePluginEditor::supportPageUrl);
}

TEST_F (EditorTest, RigPickFillsTheAddressAndSendsTheTarget)
{
    VodedePluginProcessor p;
    p.setSourceMode (Mode::Network);
    auto editor = openEditor (p);
    EditorView v (*editor);

    A::addRig (p, makeRig ("Studio A", "a.local"));
    A::addRig (p, makeRig ("Studio B", "b.local"));
    ASSERT_TRUE (vodedetest::pumpUntil ([&] { return v.rig.getNumItems() == 2; }));
    EXPECT_EQ (EditorView::items (v.rig), juce::StringArray ("Studio A  (a.local)", "Studio B  (b.local)"));
    EXPECT_EQ (v.rig.getItemId (1), 2);

    // Typing alone sends nothing.
    typeInto (v.address, "typed.local");
    typeInto (v.password, " secret ");
    tickAFewTimes();
    EXPECT_EQ (p.networkHost(), "");
    EXPECT_EQ (p.networkPassword(), "");

    select (v.rig, 2);
    EXPECT_EQ (v.address.getText(), "b.local");
    EXPECT_EQ (p.networkHost(), "b.local");
    EXPECT_EQ (p.networkPassword(), " secret ");

    // Same hosts on later ticks: items and pick stay, even when a rig renames itself.
    A::removeRig (p, "Studio B");
    A::addRig (p, makeRig ("Studio B renamed", "b.local"));
    tickAFewTimes();
    EXPECT_EQ (v.rig.getSelectedId(), 2);
    EXPECT_EQ (v.rig.getItemText (1), "Studio B  (b.local)");

    // A rig on another host comes: the list is rebuilt with nothing picked, the address stays.
    A::addRig (p, makeRig ("Studio C", "c.local"));
    ASSERT_TRUE (vodedetest::pumpUntil ([&] { return v.rig.getNumItems() == 3; }));
    EXPECT_EQ (v.rig.getSelectedId(), 0);
    EXPECT_EQ (v.rig.getItemText (1), "Studio B renamed  (b.local)");
    EXPECT_EQ (v.address.getText(), "b.local");
    EXPECT_EQ (p.networkHost(), "b.local");
}

TEST_F (EditorTest, StreamListFollowsTheProcessor)
{
    // The local rig lists streams 1 and 2 while stream 3 is chosen.
    writeLocalAdvert ({ 1, 2 });
    VodedePluginProcessor p;
    p.setStreamId (3);
    auto editor = openEditor (p);
    EditorView v (*editor);

    EXPECT_EQ (EditorView::items (v.stream), juce::StringArray ("Stream 1", "Stream 2"));
    EXPECT_EQ (v.stream.getSelectedId(), 0);
    EXPECT_EQ (EditorView::shown (v.stream), "Stream 3 is not published");

    // Stream 3 appears: rebuilt, with it selected.
    writeLocalAdvert ({ 1, 2, 3 });
    ASSERT_TRUE (vodedetest::pumpUntil ([&] { return v.stream.getNumItems() == 3; }));
    EXPECT_EQ (v.stream.getSelectedId(), 3);
    EXPECT_EQ (v.stream.getText(), "Stream 3");

    select (v.stream, 2);
    EXPECT_EQ (p.getStreamId(), 2u);

    // The list empties: cleared, and the current stream is reported missing.
    removeLocalAdvert();
    ASSERT_TRUE (vodedetest::pumpUntil ([&] { return v.stream.getNumItems() == 0; }));
    EXPECT_EQ (EditorView::shown (v.stream), "Stream 2 is not published");
    EXPECT_EQ (p.getStreamId(), 2u);

    // On the network, the streams of the rig at the stored address, with their names.
    p.setNetworkTarget ("a.local", "");
    select (v.mode, 2);
    A::addRig (p, makeRig ("Studio A", "a.local", { { 1, {} }, { 2, "Main" }, { 7, "Click" } }));
    ASSERT_TRUE (vodedetest::pumpUntil ([&] { return v.stream.getNumItems() == 3; }));
    EXPECT_EQ (EditorView::items (v.stream), juce::StringArray ("Stream 1", "Stream 2  (Main)", "Stream 7  (Click)"));
    EXPECT_EQ (v.stream.getItemId (2), 7);
    EXPECT_EQ (v.stream.getSelectedId(), 2);
}

TEST_F (EditorTest, StreamBoxStartsSearchingWhenNothingIsListed)
{
    VodedePluginProcessor p; // local, and no local rig at all
    auto editor = openEditor (p);
    EditorView v (*editor);
    tickAFewTimes();
    EXPECT_EQ (v.stream.getNumItems(), 0);
    EXPECT_EQ (EditorView::shown (v.stream), searching);
    EXPECT_EQ (p.getStreamId(), 1u);
}

TEST_F (EditorTest, ConnectButtonSendsTheFieldsThenConnectsAndDisconnectsWithoutSending)
{
    // An address of this process's own where nothing answers.
    const auto address = juce::String (vodederig::nextOwnLoopbackAddress());
    VodedePluginProcessor p;
    p.setSourceMode (Mode::Network);
    auto editor = openEditor (p);
    EditorView v (*editor);
    EXPECT_EQ (editor->diagText(), "");

    typeInto (v.address, "  " + address + " ");
    typeInto (v.password, " pw ");
    ASSERT_TRUE (click (v.connect));
    EXPECT_EQ (v.connect.getButtonText(), "Disconnect");
    EXPECT_TRUE (p.isNetworkEngaged());
    EXPECT_EQ (p.networkHost(), address);
    EXPECT_EQ (p.networkPassword(), " pw ");
    EXPECT_EQ (editor->diagText(), "no audio packets received yet");

    typeInto (v.address, "elsewhere.local");
    ASSERT_TRUE (click (v.connect));
    EXPECT_EQ (v.connect.getButtonText(), "Connect");
    EXPECT_FALSE (p.isNetworkEngaged());
    EXPECT_EQ (p.networkHost(), address);
    EXPECT_EQ (editor->diagText(), "");

    // Choosing the local source while engaged ends the connection; the button follows at once.
    ASSERT_TRUE (click (v.connect));
    EXPECT_TRUE (p.isNetworkEngaged());
    EXPECT_EQ (p.networkHost(), "elsewhere.local");
    select (v.mode, 1);
    EXPECT_FALSE (p.isNetworkEngaged());
    EXPECT_EQ (v.connect.getButtonText(), "Connect");
    EXPECT_EQ (editor->diagText(), "");

    // An engagement made elsewhere shows on the button within a tick.
    p.setSourceMode (Mode::Network);
    p.connectNetwork();
    EXPECT_TRUE (vodedetest::pumpUntil ([&] { return v.connect.getButtonText() == "Disconnect"; }));
    p.disconnectNetwork();
}

TEST_F (EditorTest, RigSearchGivesUpShowingSearchingAfterSixSeconds)
{
    VodedePluginProcessor p;
    auto editor = openEditor (p);
    EditorView v (*editor);
    const auto timedOut = corvane::vodede::utf8 ("No rigs found \xe2\x80\x94 type the address");

    const auto start = juce::Time::getMillisecondCounter();
    select (v.mode, 2);
    EXPECT_EQ (EditorView::shown (v.rig), searching);
    ASSERT_TRUE (vodedetest::pumpUntil ([&] { return EditorView::shown (v.rig) == timedOut; }, 20000));
    EXPECT_GT (juce::Time::getMillisecondCounter() - start, 6000u);

    // Rigs listed later leave the text alone: it shows while none of them is picked.
    A::addRig (p, makeRig ("Studio A", "a.local"));
    ASSERT_TRUE (vodedetest::pumpUntil ([&] { return v.rig.getNumItems() == 1; }));
    EXPECT_EQ (EditorView::shown (v.rig), timedOut);

    // Choosing the local source does not end the search; choosing the network again starts anew.
    select (v.mode, 1);
    EXPECT_EQ (EditorView::shown (v.rig), timedOut);
    select (v.mode, 2);
    EXPECT_EQ (EditorView::shown (v.rig), searching);
}
