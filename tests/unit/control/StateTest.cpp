// The saved state: what goes into the host's project, what comes back, and where the password
// lives (the credential store, never the project).
#include <gtest/gtest.h>

#include "plugin/VodedeCredentialStore.h"
#include "plugin/VodedePluginProcessor.h"
#include "unit/control/ControlSupport.h"

using corvane::vodede::VodedeCredentialStore;
using corvane::vodede::VodedePluginProcessor;
using Mode = VodedePluginProcessor::SourceMode;
using Event = vodederig::UdpRigEvent;
using namespace vodedetest;

namespace
{
juce::MemoryBlock save (VodedePluginProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

juce::ValueTree treeOf (const juce::MemoryBlock& block)
{
    return juce::ValueTree::readFromData (block.getData(), block.getSize());
}

juce::MemoryBlock blockOf (const juce::ValueTree& tree)
{
    juce::MemoryOutputStream out;
    tree.writeToStream (out);
    return out.getMemoryBlock();
}

void restore (VodedePluginProcessor& p, const juce::MemoryBlock& block)
{
    p.setStateInformation (block.getData(), (int) block.getSize());
}

class SavedState : public testing::Test
{
protected:
    static void SetUpTestSuite() { keyring = new TestKeyring(); }
    static void TearDownTestSuite() { delete keyring; }
    void SetUp() override { ASSERT_TRUE (keyring->isUp()); }
    static inline TestKeyring* keyring = nullptr;
};
} // namespace

TEST_F (SavedState, NetworkStateRoundTripsWithThePasswordInTheStore)
{
    auto rig = startUdpRig ({});
    ASSERT_NE (rig, nullptr);
    rig->update ([] (auto& o) { o.password = "pa ss"; });

    juce::MemoryBlock block;
    {
        VodedePluginProcessor p;
        p.setSourceMode (Mode::Network);
        p.setNetworkTarget (rig->address(), "pa ss");
        p.setStreamId (3);
        p.connectNetwork();
        block = save (p);
    }

    const auto tree = treeOf (block);
    EXPECT_EQ (tree.getType().toString(), "CorvaneVodede");
    ASSERT_EQ (tree.getNumProperties(), 4);
    const char* names[] = { "mode", "engaged", "host", "stream" };
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (tree.getPropertyName (i).toString(), names[i]);
    EXPECT_EQ ((int) tree["mode"], 1);
    EXPECT_EQ ((int) tree["engaged"], 1);
    EXPECT_EQ (tree["host"].toString(), juce::String (rig->address()));
    EXPECT_EQ ((int) tree["stream"], 3);
    // The password is nowhere in the project's bytes.
    EXPECT_EQ (juce::String::fromUTF8 ((const char*) block.getData(), (int) block.getSize()).indexOf ("pa ss"), -1);
    EXPECT_EQ (VodedeCredentialStore::lookup (rig->address()), "pa ss");

    const auto before = rig->events().size();
    VodedePluginProcessor q;
    restore (q, block);
    EXPECT_EQ (q.networkPassword(), "pa ss");
    ASSERT_TRUE (pumpUntil ([&] { return q.statusText() == "Receiving over network"; }));
    const auto events = rig->events();
    ASSERT_GT (events.size(), before);
    EXPECT_EQ (events.back().streamId, 3u);
}

TEST_F (SavedState, NewInstanceSavesDefaultsAndStoresNothing)
{
    VodedePluginProcessor p;
    const auto tree = treeOf (save (p));
    EXPECT_EQ ((int) tree["mode"], 0);
    EXPECT_EQ ((int) tree["engaged"], 0);
    EXPECT_EQ (tree["host"].toString(), "");
    EXPECT_EQ ((int) tree["stream"], 1);
    EXPECT_FALSE (tree.hasProperty ("password"));
}

TEST_F (SavedState, UnreadableBlocksChangeNothing)
{
    VodedePluginProcessor p;
    p.setNetworkTarget ("kept.local", "kept");
    p.setStreamId (4);
    const char zero[] = { 0, 1, 2, 3 };
    p.setStateInformation (zero, 0);
    p.setStateInformation (zero, -5);
    p.setStateInformation (zero, sizeof (zero));
    EXPECT_EQ (p.networkHost(), "kept.local");
    EXPECT_EQ (p.networkPassword(), "kept");
    EXPECT_EQ (p.getStreamId(), 4u);
    EXPECT_EQ (p.getSourceMode(), Mode::Local);
}

TEST_F (SavedState, PropertiesAreReadWithDefaultsAndBounds)
{
    struct Case
    {
        juce::var mode, engaged, stream;
        Mode expectMode;
        bool expectEngaged;
        uint32_t expectStream;
    };
    const juce::var none;
    const Case cases[] = {
        { none, none, none, Mode::Local, false, 1 },
        { 1, 0, 0, Mode::Network, false, 1 },
        { 1, 2, -5, Mode::Network, false, 1 },
        { 2, 1, 300, Mode::Local, false, 300 },
        { 0, 1, 7, Mode::Local, false, 7 }, // local mode always ends with no connection asked for
        { "1", "1", "12", Mode::Network, true, 12 },
    };

    for (const auto& c : cases)
    {
        juce::ValueTree tree ("CorvaneVodede");
        if (! c.mode.isVoid())
            tree.setProperty ("mode", c.mode, nullptr);
        if (! c.engaged.isVoid())
            tree.setProperty ("engaged", c.engaged, nullptr);
        if (! c.stream.isVoid())
            tree.setProperty ("stream", c.stream, nullptr);

        VodedePluginProcessor p;
        restore (p, blockOf (tree));
        EXPECT_EQ (p.getSourceMode(), c.expectMode) << c.mode.toString();
        EXPECT_EQ (p.isNetworkEngaged(), c.expectEngaged) << c.engaged.toString();
        EXPECT_EQ (p.getStreamId(), c.expectStream) << c.stream.toString();
        EXPECT_EQ (p.networkHost(), "");
        EXPECT_EQ (p.networkPassword(), "");
    }
}

TEST_F (SavedState, EarlierProjectsPasswordMovesIntoTheStore)
{
    const juce::String host = "  old-rig-" + juce::String (getpid()) + ".local ";
    juce::ValueTree tree ("CorvaneVodede");
    tree.setProperty ("mode", 0, nullptr);
    tree.setProperty ("engaged", 0, nullptr);
    tree.setProperty ("host", host, nullptr);
    tree.setProperty ("password", "from-old", nullptr);
    tree.setProperty ("stream", 2, nullptr);

    VodedePluginProcessor p;
    restore (p, blockOf (tree));
    EXPECT_EQ (p.networkHost(), host); // as stored, spaces included
    EXPECT_EQ (p.networkPassword(), "from-old");
    EXPECT_EQ (VodedeCredentialStore::lookup (host), "from-old");
    EXPECT_FALSE (treeOf (save (p)).hasProperty ("password"));

    // A later change of password reaches the store with the next save.
    p.setNetworkTarget (host, "newer");
    save (p);
    EXPECT_EQ (VodedeCredentialStore::lookup (host), "newer");
}

TEST_F (SavedState, RestoringNotEngagedLeavesARunningConnectionAlone)
{
    auto rig = startUdpRig ({});
    ASSERT_NE (rig, nullptr);
    VodedePluginProcessor p;
    p.setSourceMode (Mode::Network);
    p.setNetworkTarget (rig->address(), {});
    p.connectNetwork();
    ASSERT_TRUE (pumpUntil ([&] { return p.isConnected(); }));

    auto tree = treeOf (save (p));
    tree.setProperty ("engaged", 0, nullptr);
    restore (p, blockOf (tree));
    EXPECT_FALSE (p.isNetworkEngaged());
    EXPECT_EQ (p.statusText(), "Not connected");
    EXPECT_TRUE (p.isConnected());
    EXPECT_EQ (rig->count (Event::Kind::Unsubscribe), 0);
}
