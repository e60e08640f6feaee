// The window while the host restores a saved state under it (undo, a preset, A/B compare, a
// reloaded project): it shows what was restored within a tick, leaves a field being typed in
// alone, and a source picked from the menu is applied even when the menu already shows it.
#include "unit/editor/EditorTestSupport.h"

#include "RigUdpServer.h"

using namespace corvane::vodede;
using vodedetest::EditorView;
using Mode = VodedePluginProcessor::SourceMode;
using A = VodedeProcessorTestAccess;

namespace
{
// A saved state as the host hands it back. A "password" stands where earlier versions kept it.
juce::MemoryBlock savedState (int mode, int engaged, const juce::String& host, int stream,
                              const juce::String& password = {})
{
    juce::ValueTree tree ("CorvaneVodede");
    tree.setProperty ("mode", mode, nullptr);
    tree.setProperty ("engaged", engaged, nullptr);
    tree.setProperty ("host", host, nullptr);
    if (password.isNotEmpty())
        tree.setProperty ("password", password, nullptr);
    tree.setProperty ("stream", stream, nullptr);

    juce::MemoryBlock block;
    {
        juce::MemoryOutputStream out (block, false);
        tree.writeToStream (out);
    }
    return block;
}

void restore (VodedePluginProcessor& p, const juce::MemoryBlock& state)
{
    p.setStateInformation (state.getData(), static_cast<int> (state.getSize()));
}

// Picks an item from a combo box's menu as JUCE's popup does: the item's own callback first,
// then the selection, whose change message comes later, from the message loop.
void pickFromMenu (juce::ComboBox& box, int id)
{
    for (juce::PopupMenu::MenuItemIterator item (*box.getRootMenu()); item.next();)
        if (item.getItem().itemID == id && item.getItem().customCallback != nullptr)
            (void) item.getItem().customCallback->menuItemTriggered();
    box.setSelectedId (id);
}

// Stands in for a window on screen, so that a control can hold keyboard focus without a display.
class HeadlessPeer : public juce::ComponentPeer
{
public:
    explicit HeadlessPeer (juce::Component& c) : juce::ComponentPeer (c, 0) {}

    void* getNativeHandle() const override { return nullptr; }
    void setVisible (bool) override {}
    void setTitle (const juce::String&) override {}
    void setBounds (const juce::Rectangle<int>& r, bool) override { area = r; }
    juce::Rectangle<int> getBounds() const override { return area; }
    juce::Point<float> localToGlobal (juce::Point<float> p) override { return p + area.getPosition().toFloat(); }
    juce::Point<float> globalToLocal (juce::Point<float> p) override { return p - area.getPosition().toFloat(); }
    void setMinimised (bool) override {}
    bool isMinimised() const override { return false; }
    void setFullScreen (bool) override {}
    bool isFullScreen() const override { return false; }
    void setIcon (const juce::Image&) override {}
    bool contains (juce::Point<int> p, bool) const override { return area.withZeroOrigin().contains (p); }
    OptionalBorderSize getFrameSizeIfPresent() const override { return {}; }
    juce::BorderSize<int> getFrameSize() const override { return {}; }
    bool setAlwaysOnTop (bool) override { return false; }
    void toFront (bool) override {}
    void toBehind (juce::ComponentPeer*) override {}
    bool isFocused() const override { return true; }
    void grabFocus() override {}
    void repaint (const juce::Rectangle<int>&) override {}
    void performAnyPendingRepaintsNow() override {}
    void setAlpha (float) override {}
    juce::StringArray getAvailableRenderingEngines() override { return {}; }
    void textInputRequired (juce::Point<int>, juce::TextInputTarget&) override {}

private:
    juce::Rectangle<int> area;
};

// The editor in a window of its own on that stand-in screen.
class OnScreen : public juce::Component
{
public:
    explicit OnScreen (juce::Component& content)
    {
        addAndMakeVisible (content);
        setSize (content.getWidth(), content.getHeight());
        setVisible (true);
        addToDesktop (0);
    }

    juce::ComponentPeer* createNewPeer (int, void*) override { return new HeadlessPeer (*this); }
};

const juce::String searching = utf8 ("Searching\xe2\x80\xa6");

using vodedetest::EditorTest;

// The credential store is out of reach, so a restore finds no password but an earlier version's.
class EditorRestoreTest : public EditorTest
{
protected:
    vodedetest::ScopedEnv noSessionBus { "DBUS_SESSION_BUS_ADDRESS",
                                         "unix:path=" + home.folder().getFullPathName() + "/no-session-bus" };
    vodedetest::ScopedEnv noRuntimeDir { "XDG_RUNTIME_DIR", home.folder().getFullPathName() };
};
} // namespace

TEST_F (EditorRestoreTest, WindowShowsTheRestoredStateWithinATick)
{
    vodederig::UdpRigOptions options;
    options.password = "pw";
    vodederig::RigUdpServer rig (options);
    ASSERT_TRUE (rig.startOnOwnLoopback());
    const juce::String address (rig.address());

    VodedePluginProcessor p;
    p.setNetworkTarget ("old.local", "old-pw");
    auto editor = openEditor (p);
    EditorView v (*editor);
    juce::Component* network[] = { &v.rigLabel,      &v.rig,      &v.addressLabel, &v.address,
                                   &v.passwordLabel, &v.password, &v.connect };
    const auto networkShown = [&] (bool shown)
    {
        for (auto* c : network)
            if (c->isVisible() != shown)
                return false;
        return true;
    };
    ASSERT_EQ (v.mode.getSelectedId(), 1);
    ASSERT_TRUE (networkShown (false));

    // A connected network state of an earlier version, which kept the password in the project.
    restore (p, savedState (1, 1, address, 3, "pw"));
    ASSERT_TRUE (vodedetest::pumpUntil ([&] { return v.mode.getSelectedId() == 2; }));
    EXPECT_TRUE (networkShown (true));
    EXPECT_EQ (v.rig.getBounds(), juce::Rectangle<int> (106, 134, 288, 24));
    EXPECT_EQ (v.address.getText(), address);
    EXPECT_EQ (v.password.getText(), "pw");
    EXPECT_EQ (v.stream.getSelectedId(), 3);
    EXPECT_EQ (v.stream.getText(), "Stream 3");
    EXPECT_EQ (EditorView::shown (v.rig), searching);
    EXPECT_EQ (v.connect.getButtonText(), "Disconnect");
    EXPECT_TRUE (vodedetest::pumpUntil ([&] { return p.statusText() == "Receiving over network"; }));

    // The source the window now shows is the processor's: picking the other one applies it.
    v.mode.setSelectedId (1, juce::sendNotificationSync);
    EXPECT_EQ (p.getSourceMode(), Mode::Local);
    EXPECT_FALSE (p.isNetworkEngaged());
    EXPECT_TRUE (networkShown (false));

    // A local state restored while the window shows the network source.
    v.mode.setSelectedId (2, juce::sendNotificationSync);
    ASSERT_EQ (p.getSourceMode(), Mode::Network);
    restore (p, savedState (0, 0, "b.local", 2));
    ASSERT_TRUE (vodedetest::pumpUntil ([&] { return v.mode.getSelectedId() == 1; }));
    EXPECT_TRUE (networkShown (false));
    EXPECT_EQ (v.address.getText(), "b.local");
    EXPECT_EQ (v.password.getText(), "");
    // No local rig lists it: the stream list has gone, and says so.
    EXPECT_EQ (v.stream.getNumItems(), 0);
    EXPECT_EQ (EditorView::shown (v.stream), "Stream 2 is not published");
    EXPECT_EQ (v.connect.getButtonText(), "Connect");
}

TEST_F (EditorRestoreTest, RestoreLeavesTheFieldBeingTypedInAlone)
{
    VodedePluginProcessor p;
    p.setSourceMode (Mode::Network);
    p.setNetworkTarget ("before.local", "before-pw");
    auto editor = openEditor (p);
    EditorView v (*editor);
    OnScreen window (*editor);

    v.address.grabKeyboardFocus();
    ASSERT_TRUE (v.address.hasKeyboardFocus (true));
    v.address.selectAll();
    v.address.insertTextAtCaret ("typing.local");

    restore (p, savedState (1, 0, "restored.local", 5));
    ASSERT_TRUE (vodedetest::pumpUntil ([&] { return v.stream.getSelectedId() == 5; }));
    EXPECT_EQ (v.address.getText(), "typing.local");
    EXPECT_EQ (v.password.getText(), "");
    EXPECT_EQ (p.networkHost(), "restored.local");

    // Typing moves on to the password: the address follows the next restore, the password does not.
    v.password.grabKeyboardFocus();
    ASSERT_TRUE (v.password.hasKeyboardFocus (true));
    v.password.insertTextAtCaret ("typed-pw");
    restore (p, savedState (1, 0, "again.local", 6));
    ASSERT_TRUE (vodedetest::pumpUntil ([&] { return v.stream.getSelectedId() == 6; }));
    EXPECT_EQ (v.address.getText(), "again.local");
    EXPECT_EQ (v.password.getText(), "typed-pw");
    EXPECT_EQ (p.networkPassword(), "");
}

TEST_F (EditorRestoreTest, PickingTheSourceTheMenuShowsAppliesIt)
{
    VodedePluginProcessor p;
    p.setSourceMode (Mode::Network);
    auto editor = openEditor (p);
    EditorView v (*editor);
    A::addRig (p, { "Studio A", "a.local", 8713, { { 1, {} } }, 0 });
    ASSERT_TRUE (vodedetest::pumpUntil ([&] { return v.rig.getNumItems() == 1; }));

    // Network again while it plays: nothing is dropped or restarted.
    pickFromMenu (v.mode, 2);
    vodedetest::pumpFor (300);
    EXPECT_EQ (p.discoveredRigs().size(), 1u);
    EXPECT_EQ (p.getSourceMode(), Mode::Network);

    // Local again, with a connection asked for meanwhile: it ends.
    pickFromMenu (v.mode, 1);
    ASSERT_TRUE (vodedetest::pumpUntil ([&] { return p.getSourceMode() == Mode::Local; }));
    p.connectNetwork();
    ASSERT_TRUE (p.isNetworkEngaged());
    pickFromMenu (v.mode, 1);
    EXPECT_TRUE (vodedetest::pumpUntil ([&] { return ! p.isNetworkEngaged(); }));
    EXPECT_EQ (v.mode.getSelectedId(), 1);
}
