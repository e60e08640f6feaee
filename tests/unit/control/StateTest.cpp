// The saved state: what goes into the host's project, what comes back, and where the password
// lives (the credential store, never the project).
#include <csignal>
#include <cstdio>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "plugin/VodedeCredentialStore.h"
#include "plugin/VodedePluginProcessor.h"
#include "support/Sanitizers.h"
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
    void SetUp() override { ASSERT_TRUE (sharedKeyring().isUp()); }

    // A rig address of this test alone, whichever tests share the keyring.
    static juce::String rigAddress (const char* what)
    {
        return juce::String (what) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name() + "-"
               + juce::String (getpid()) + ".local";
    }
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
        ASSERT_TRUE (pumpUntil (
            [&]
            {
                block = save (p);
                return lookupSoon (rig->address()) == juce::String ("pa ss");
            }));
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

    const auto before = rig->events().size();
    VodedePluginProcessor q;
    ASSERT_TRUE (pumpUntil (
        [&]
        {
            restore (q, block);
            return q.networkPassword() == "pa ss";
        }));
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
        { none, none, none, Mode::Local, false, 1 }, { 1, 0, 0, Mode::Network, false, 1 },
        { 1, 2, -5, Mode::Network, false, 1 },       { 2, 1, 300, Mode::Local, false, 300 },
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
    // Put there by the restore, or by the next save where the store was slow to answer.
    EXPECT_TRUE (pumpUntil (
        [&]
        { return ! treeOf (save (p)).hasProperty ("password") && lookupSoon (host) == juce::String ("from-old"); }));

    // A later change of password reaches the store with the next save.
    p.setNetworkTarget (host, "newer");
    EXPECT_TRUE (pumpUntil (
        [&]
        {
            save (p);
            return lookupSoon (host) == juce::String ("newer");
        }));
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

//==============================================================================
// The password in the store: a save writes only what this instance read or was given, and an
// entry goes only when the user empties the password of that rig.

namespace
{
// A project's state for the rig: local, or network with a connection asked for.
juce::MemoryBlock stateFor (const juce::String& host, bool engaged = false)
{
    juce::ValueTree tree ("CorvaneVodede");
    tree.setProperty ("mode", engaged ? 1 : 0, nullptr);
    tree.setProperty ("engaged", engaged ? 1 : 0, nullptr);
    tree.setProperty ("host", host, nullptr);
    tree.setProperty ("stream", 1, nullptr);
    return blockOf (tree);
}

// The password a reload finds, asked again a few times where a busy store gives none in time.
juce::String reloadedPassword (const juce::MemoryBlock& block)
{
    juce::String found;
    for (int i = 0; i < 20 && found.isEmpty(); ++i)
    {
        VodedePluginProcessor p;
        restore (p, block);
        found = p.networkPassword();
    }
    return found;
}

// Thaws the keyring however the test ends, so later tests find it answering.
struct FrozenKeyring
{
    explicit FrozenKeyring (pid_t p) : pid (p) { frozen = pid > 0 && kill (pid, SIGSTOP) == 0; }
    ~FrozenKeyring() { thaw(); }
    void thaw()
    {
        if (frozen)
            kill (pid, SIGCONT);
        frozen = false;
    }
    pid_t pid;
    bool frozen = false;
};

bool storeAnswers (const juce::String& host) { return lookupSoon (host).has_value(); }

uint64_t storeCalls() { return VodedeCredentialStore::callsMade(); }
} // namespace

TEST_F (SavedState, PasswordTheRestoreCouldNotReadSurvivesLaterSaves)
{
    const auto host = rigAddress ("frozen");
    ASSERT_TRUE (storeSoon (host, "kept"));

    VodedePluginProcessor p;
    {
        FrozenKeyring frozen (sharedKeyring().daemonPid());
        ASSERT_TRUE (frozen.frozen);
        restore (p, stateFor (host));
        EXPECT_EQ (p.networkPassword(), "");
        save (p);
    }
    ASSERT_TRUE (storeAnswers (host));
    const auto block = save (p);

    EXPECT_EQ (lookupSoon (host), "kept");
    EXPECT_EQ (reloadedPassword (block), "kept");
}

TEST_F (SavedState, InstanceWithoutAPasswordLeavesTheOthersEntry)
{
    const auto host = rigAddress ("shared");
    VodedePluginProcessor withPassword, without;
    withPassword.setNetworkTarget (host, "shared-pw");
    without.setNetworkTarget (host, {});

    juce::MemoryBlock first;
    ASSERT_TRUE (pumpUntil (
        [&]
        {
            first = save (withPassword);
            return lookupSoon (host) == juce::String ("shared-pw");
        }));
    const auto other = save (without);
    const auto again = save (withPassword);
    EXPECT_EQ (reloadedPassword (first), "shared-pw");
    EXPECT_EQ (reloadedPassword (other), "shared-pw");
    EXPECT_EQ (reloadedPassword (again), "shared-pw");
}

namespace
{
// Restores the block, again where a busy store gave no answer in time, until the password reads
// as expected.
bool restoredWith (VodedePluginProcessor& p, const juce::MemoryBlock& block, const juce::String& password)
{
    return pumpUntil (
        [&]
        {
            restore (p, block);
            return p.networkPassword() == password;
        });
}
} // namespace

// Two instances play streams of one rig and restored its old password. The user types the new
// one into the first instance's window. Whichever saves first, the entry keeps the typed password:
// the other instance never writes its copy back, takes the typed one up when it next connects,
// and a reopened project finds it in both.
TEST_F (SavedState, InstancesOnOneRigKeepThePasswordLastTyped)
{
    for (const bool typedSavesFirst : { true, false })
    {
        const auto order = typedSavesFirst ? "typed instance first" : "other instance first";
        auto rig = startUdpRig ({});
        ASSERT_NE (rig, nullptr);
        rig->update ([] (auto& o) { o.password = "pwb2"; });
        const juce::String host (rig->address());
        ASSERT_TRUE (storeSoon (host, "pw-A")) << order;
        const auto project = stateFor (host, true);

        VodedePluginProcessor typed, other;
        ASSERT_TRUE (restoredWith (typed, project, "pw-A")) << order;
        ASSERT_TRUE (restoredWith (other, project, "pw-A")) << order;
        ASSERT_TRUE (statusBecomes (typed, "Wrong password")) << order;
        ASSERT_TRUE (statusBecomes (other, "Wrong password")) << order;

        typed.setNetworkTarget (host, "pwb2");
        typed.connectNetwork();
        ASSERT_TRUE (statusBecomes (typed, "Receiving over network")) << order;

        std::map<VodedePluginProcessor*, juce::MemoryBlock> saved;
        std::map<VodedePluginProcessor*, uint64_t> calls;
        VodedePluginProcessor* const saving[] = { typedSavesFirst ? &typed : &other,
                                                  typedSavesFirst ? &other : &typed };
        bool written = false;
        juce::String entries;
        for (int round = 0; round < 3; ++round)
        {
            for (auto* p : saving)
            {
                const auto before = storeCalls();
                saved[p] = save (*p);
                calls[p] += storeCalls() - before;
                const auto entry = lookupSoon (host).value_or ("(no answer)");
                entries << (p == &typed ? " typed:" : " other:") << entry;
                // Once written, the typed password stays; a store too busy for the first write
                // leaves it to a later save.
                if (written)
                {
                    EXPECT_EQ (entry, "pwb2") << order << ", round " << round;
                }
                written = written || entry == "pwb2";
            }
        }
        std::printf ("[ figures  ] %s: entry after each save%s; store calls in 3 rounds: typed %llu, other %llu\n",
                     order, entries.toRawUTF8(), (unsigned long long) calls[&typed],
                     (unsigned long long) calls[&other]);
        EXPECT_TRUE (written) << order;
        EXPECT_EQ (calls[&other], 0u) << order;
        EXPECT_LE (calls[&typed], 2u) << order; // one write, and one more where the first ran out of time

        // The instance that was not typed into takes the typed password up when it connects.
        other.connectNetwork();
        EXPECT_TRUE (statusBecomes (other, "Receiving over network")) << order;
        EXPECT_EQ (other.networkPassword(), "pwb2") << order;

        // The project reopened: both instances restore the typed password and the rig takes it.
        VodedePluginProcessor typedAgain, otherAgain;
        EXPECT_TRUE (restoredWith (typedAgain, saved[&typed], "pwb2")) << order;
        EXPECT_TRUE (restoredWith (otherAgain, saved[&other], "pwb2")) << order;
        EXPECT_TRUE (statusBecomes (typedAgain, "Receiving over network")) << order;
        EXPECT_TRUE (statusBecomes (otherAgain, "Receiving over network")) << order;
        const auto events = rig->events();
        ASSERT_FALSE (events.empty());
        EXPECT_EQ (events.back().password, "pwb2") << order;
    }
}

// The store stalls through a restore and answers later: the instance looks the entry up again
// once it answers and connects with it, whether the rig already refused the restore's connection
// or its handshake is still going.
TEST_F (SavedState, RestoreWhoseLookupRanOutOfTimeConnectsOnceTheStoreAnswers)
{
    for (const bool rigAnswers : { true, false })
    {
        const auto what = rigAnswers ? "refused" : "handshake still going";
        auto rig = startUdpRig ({});
        ASSERT_NE (rig, nullptr);
        rig->update (
            [&] (auto& o)
            {
                o.password = "late-pw";
                o.answer = rigAnswers;
            });
        const juce::String host (rig->address());
        ASSERT_TRUE (storeSoon (host, "late-pw")) << what;

        VodedePluginProcessor p;
        {
            FrozenKeyring frozen (sharedKeyring().daemonPid());
            ASSERT_TRUE (frozen.frozen) << what;
            restore (p, stateFor (host, true));
            EXPECT_EQ (p.networkPassword(), "") << what;
            ASSERT_TRUE (statusBecomes (p, rigAnswers ? "Wrong password"
                                                      : juce::String::fromUTF8 ("Connecting to rig\xe2\x80\xa6")))
                << what;
            // Ticks go by while the store does not answer.
            pumpFor (1000);
        }

        if (! rigAnswers)
        {
            // The rig answers once the found password reaches it, while the handshake is going.
            ASSERT_TRUE (pumpUntil (
                [&]
                {
                    for (const auto& e : rig->events())
                        if (e.kind == Event::Kind::Subscribe && e.password == "late-pw")
                            return true;
                    return false;
                }))
                << what;
            rig->update ([] (auto& o) { o.answer = true; });
        }
        EXPECT_TRUE (statusBecomes (p, "Receiving over network")) << what;
        EXPECT_EQ (p.networkPassword(), "late-pw") << what;
    }
}

TEST_F (SavedState, EarlierProjectsEmptyPasswordLeavesTheEntry)
{
    const auto host = rigAddress ("old");
    ASSERT_TRUE (storeSoon (host, "in-store"));

    juce::ValueTree tree ("CorvaneVodede");
    tree.setProperty ("host", host, nullptr);
    tree.setProperty ("password", "", nullptr);
    VodedePluginProcessor p;
    ASSERT_TRUE (pumpUntil (
        [&]
        {
            restore (p, blockOf (tree));
            return p.networkPassword().isNotEmpty();
        }));
    save (p);

    EXPECT_EQ (lookupSoon (host), "in-store");
    // The session uses what a reload of its next save would find.
    EXPECT_EQ (p.networkPassword(), "in-store");
}

TEST_F (SavedState, UserEmptyingThePasswordRemovesTheEntryOnce)
{
    const auto host = rigAddress ("cleared");
    ASSERT_TRUE (storeSoon (host, "old"));
    VodedePluginProcessor p;
    ASSERT_TRUE (pumpUntil (
        [&]
        {
            restore (p, stateFor (host));
            return p.networkPassword() == "old";
        }));

    p.setNetworkTarget (host, {});
    EXPECT_TRUE (pumpUntil (
        [&]
        {
            save (p);
            return lookupSoon (host) == juce::String();
        }));

    // A password another instance files later is not this instance's to remove.
    ASSERT_TRUE (storeSoon (host, "from-elsewhere"));
    save (p);
    EXPECT_EQ (lookupSoon (host), "from-elsewhere");
}

//==============================================================================
// Hosts save often (autosave, undo points): a save asks the store only when the password may
// differ from the entry, and a store that ran out of time holds up one save, not every one.

namespace
{
// Saves until a save finds nothing to tell an answering store: the instance's password is the
// entry's as far as it knows.
bool settled (VodedePluginProcessor& p)
{
    return pumpUntil (
        [&]
        {
            const bool answering = VodedeCredentialStore::isAnswering();
            const auto before = storeCalls();
            save (p);
            return answering && storeCalls() == before;
        });
}
} // namespace

TEST_F (SavedState, SavesAskTheStoreOnlyWhenThePasswordMayHaveChanged)
{
    const auto host = rigAddress ("quiet"), otherHost = rigAddress ("other");
    ASSERT_TRUE (storeAnswers (host));
    VodedePluginProcessor p;
    p.setNetworkTarget (host, "pw");
    ASSERT_TRUE (settled (p));
    ASSERT_EQ (lookupSoon (host), "pw");

    struct Step
    {
        const char* what;
        std::function<void()> change;
        bool asks;
        juce::String host, stored;
    };
    const Step steps[] = {
        { "nothing changed", [] {}, false, host, "pw" },
        { "the same rig and password given again", [&] { p.setNetworkTarget (host, "pw"); }, false, host, "pw" },
        { "another password", [&] { p.setNetworkTarget (host, "pw2"); }, true, host, "pw2" },
        { "the entry changed by another instance", [&] { storeSoon (host, "elsewhere"); }, false, host, "elsewhere" },
        { "another rig", [&] { p.setNetworkTarget (otherHost, "pw2"); }, true, otherHost, "pw2" },
        { "the password emptied by the user", [&] { p.setNetworkTarget (otherHost, {}); }, true, otherHost, "" },
    };
    for (const auto& step : steps)
    {
        step.change();
        const auto before = storeCalls();
        save (p);
        EXPECT_EQ (storeCalls() > before, step.asks) << step.what;
        ASSERT_TRUE (settled (p)) << step.what;
        EXPECT_EQ (lookupSoon (step.host), step.stored) << step.what;

        const auto after = storeCalls();
        for (int i = 0; i < 20; ++i)
            save (p);
        EXPECT_EQ (storeCalls(), after) << step.what;
    }

    // A password read at restore is not asked for again by the saves that follow.
    VodedePluginProcessor restored;
    ASSERT_TRUE (pumpUntil (
        [&]
        {
            restore (restored, stateFor (host));
            return restored.networkPassword() == "elsewhere";
        }));
    const auto before = storeCalls();
    for (int i = 0; i < 20; ++i)
        save (restored);
    EXPECT_EQ (storeCalls(), before);
}

// The keyring stopped, or the session bus in front of it: the first save waits out the store's
// bound, the next ones do not wait at all, and the password lands with a save once the store
// answers again, found out in the background.
TEST_F (SavedState, StoreThatRanOutOfTimeHoldsUpOneSaveOnly)
{
    auto& keyring = sharedKeyring();
    for (const auto& [what, pid] :
         { std::pair { "keyring", keyring.daemonPid() }, std::pair { "bus", keyring.busPid() } })
    {
        const auto host = rigAddress (what);
        ASSERT_TRUE (storeAnswers (host)) << what;
        VodedePluginProcessor p;
        p.setNetworkTarget (host, "before");
        ASSERT_TRUE (pumpUntil (
            [&]
            {
                save (p);
                return lookupSoon (host) == juce::String ("before");
            }))
            << what;
        p.setNetworkTarget (host, "after");

        const auto callsBefore = storeCalls();
        double firstMs = 0, restMs = 0;
        uint64_t callsOfTheFirst = 0, callsOfTheRest = 0;
        {
            FrozenKeyring frozen (pid);
            ASSERT_TRUE (frozen.frozen) << what;
            const auto start = juce::Time::getMillisecondCounterHiRes();
            save (p);
            const auto second = juce::Time::getMillisecondCounterHiRes();
            callsOfTheFirst = storeCalls() - callsBefore;
            for (int i = 0; i < 19; ++i)
                save (p);
            restMs = juce::Time::getMillisecondCounterHiRes() - second;
            firstMs = second - start;
            callsOfTheRest = storeCalls() - callsBefore - callsOfTheFirst;
        }
        EXPECT_GT (callsOfTheFirst, 0u) << what;
        EXPECT_EQ (callsOfTheRest, 0u) << what;
        std::printf ("[ figures  ] %s stopped: first save %.0f ms, the 19 after it %.2f ms in all\n", what, firstMs,
                     restMs);
#if ! VODEDE_SANITIZED
        // Generous against a loaded machine; each of them waited 400 ms before.
        EXPECT_LT (restMs, 1000.0) << what;
#endif

        ASSERT_TRUE (settled (p)) << what;
        EXPECT_EQ (lookupSoon (host), "after") << what;
    }
}

//==============================================================================
// Damaged and crafted states, and the states this and earlier versions wrote. The files are the
// saved-state fuzz target's seeds, so each reproducer stays a regression test there as well.

namespace
{
juce::MemoryBlock seed (const char* name)
{
    juce::MemoryBlock block;
    juce::File (juce::String (VODEDE_SOURCE_DIR) + "/fuzz/corpus/saved_state/" + name).loadFileAsData (block);
    return block;
}

juce::MemoryBlock bytesOf (const std::function<void (juce::MemoryOutputStream&)>& write)
{
    juce::MemoryOutputStream out;
    write (out);
    return out.getMemoryBlock();
}

// An instance whose settings all differ from the defaults, so a restore of defaults shows.
void makeNonDefault (VodedePluginProcessor& p)
{
    p.setNetworkTarget ("before.local", "before");
    p.setStreamId (9);
}

void expectDefaults (VodedePluginProcessor& p, const juce::String& what)
{
    EXPECT_EQ (p.getSourceMode(), Mode::Local) << what;
    EXPECT_FALSE (p.isNetworkEngaged()) << what;
    EXPECT_EQ (p.networkHost(), "") << what;
    EXPECT_EQ (p.networkPassword(), "") << what;
    EXPECT_EQ (p.getStreamId(), 1u) << what;
}
} // namespace

TEST_F (SavedState, StatesThisAndEarlierVersionsWroteRestoreExactly)
{
    // As the processor writes them, and as a DAW stores them with the wrapper's private data
    // behind; the wrapper hands the processor its own block, but a trailing tree changes nothing.
    for (const char* name : { "new-instance", "network-engaged", "daw-new-instance", "daw-local-stream-3" })
    {
        const auto block = seed (name);
        ASSERT_GT (block.getSize(), 0u) << name;
        VodedePluginProcessor p;
        restore (p, block);
        const auto again = save (p);
        const juce::MemoryBlock own (block.getData(), juce::jmin (block.getSize(), again.getSize()));
        EXPECT_EQ (again, own) << name;
    }

    VodedePluginProcessor p;
    restore (p, seed ("daw-local-stream-3"));
    EXPECT_EQ (p.getSourceMode(), Mode::Local);
    EXPECT_EQ (p.networkHost(), "studio-rig.local");
    EXPECT_EQ (p.getStreamId(), 3u);

    // An earlier version's state: the password moves to the store and out of the project.
    const auto host = juce::String ("studio-rig.local");
    ASSERT_TRUE (storeSoon (host, {}));
    VodedePluginProcessor q;
    restore (q, seed ("earlier-with-password"));
    EXPECT_EQ (q.networkPassword(), "secret");
    EXPECT_EQ (q.getStreamId(), 2u);
    juce::MemoryBlock saved;
    EXPECT_TRUE (pumpUntil (
        [&]
        {
            saved = save (q);
            return lookupSoon (host) == juce::String ("secret");
        }));
    const auto tree = treeOf (saved);
    EXPECT_FALSE (tree.hasProperty ("password"));
    EXPECT_EQ ((int) tree["mode"], 1);
    EXPECT_EQ ((int) tree["engaged"], 1);
    EXPECT_EQ ((int) tree["stream"], 2);
    q.setSourceMode (Mode::Local);
    ASSERT_TRUE (storeSoon (host, {}));
}

TEST_F (SavedState, StatesBeyondTheBoundsRestoreTheDefaults)
{
    const int nesting = 200000;
    const std::pair<juce::String, juce::MemoryBlock> cases[] = {
        // Counts JUCE's reader would trust: 2^31 properties, children or array items.
        { "property-count-2g", seed ("property-count-2g") },
        { "child-count-2g", seed ("child-count-2g") },
        { "array-count-2g", seed ("array-count-2g") },
        { "deep children", bytesOf (
                               [&] (auto& out)
                               {
                                   for (int i = 0; i < nesting; ++i)
                                   {
                                       out.writeString ("a");
                                       out.writeCompressedInt (0);
                                       out.writeCompressedInt (1);
                                   }
                                   out.writeString ("a");
                                   out.writeCompressedInt (0);
                                   out.writeCompressedInt (0);
                               }) },
        { "deep arrays", bytesOf (
                             [&] (auto& out)
                             {
                                 out.writeString ("CorvaneVodede");
                                 out.writeCompressedInt (1);
                                 out.writeString ("host");
                                 for (int i = 0; i < nesting; ++i)
                                 {
                                     out.writeCompressedInt (2);
                                     out.writeByte (7);
                                     out.writeCompressedInt (1);
                                 }
                                 out.writeCompressedInt (0);
                             }) },
        { "larger than any state", bytesOf (
                                       [] (auto& out)
                                       {
                                           juce::ValueTree tree ("CorvaneVodede");
                                           tree.setProperty ("mode", 1, nullptr);
                                           tree.setProperty ("host", juce::String::repeatedString ("h", 2 << 20),
                                                             nullptr);
                                           tree.writeToStream (out);
                                       }) },
    };

    for (const auto& [what, block] : cases)
    {
        ASSERT_GT (block.getSize(), 0u) << what;
        VodedePluginProcessor p;
        makeNonDefault (p);
        restore (p, block);
        expectDefaults (p, what);
    }
}

TEST_F (SavedState, ValuesOfTheWrongTypeOrOutOfRangeCountAsMissing)
{
    struct Case
    {
        juce::String what;
        juce::MemoryBlock block;
        Mode mode;
        juce::String host;
        uint32_t stream;
    };
    const auto withProperty = [] (const char* name, const juce::var& value)
    {
        juce::ValueTree tree ("CorvaneVodede");
        tree.setProperty ("mode", 0, nullptr);
        tree.setProperty ("host", "kept.local", nullptr);
        tree.setProperty ("stream", 4, nullptr);
        tree.setProperty (name, value, nullptr);
        return blockOf (tree);
    };
    const Case cases[] = {
        { "stream 1e300", withProperty ("stream", 1.0e300), Mode::Local, "kept.local", 1 },
        { "stream 2^40", withProperty ("stream", (juce::int64) 1 << 40), Mode::Local, "kept.local", 1 },
        { "stream 5.9", withProperty ("stream", 5.9), Mode::Local, "kept.local", 5 },
        { "stream as long text", withProperty ("stream", "99999999999999999999"), Mode::Local, "kept.local", 1 },
        { "mode true", withProperty ("mode", true), Mode::Network, "kept.local", 4 },
        { "host NaN", withProperty ("host", std::nan ("")), Mode::Local, "", 4 },
        { "host a number", withProperty ("host", 42), Mode::Local, "", 4 },
        { "duplicated empty binary", seed ("duplicate-empty-binary"), Mode::Local, "", 1 },
        { "host NaN, network", seed ("host-nan"), Mode::Network, "", 1 },
    };

    for (const auto& c : cases)
    {
        VodedePluginProcessor p;
        restore (p, c.block);
        EXPECT_EQ (p.getSourceMode(), c.mode) << c.what;
        EXPECT_EQ (p.networkHost(), c.host) << c.what;
        EXPECT_EQ (p.getStreamId(), c.stream) << c.what;
        p.setSourceMode (Mode::Local);
    }
}

TEST_F (SavedState, MalformedTextIsDecodedStrictly)
{
    VodedePluginProcessor p;
    restore (p, seed ("malformed-utf8-host"));
    // F0 A0: a four-byte lead cut short, then a lone continuation byte.
    EXPECT_EQ (p.networkHost(), juce::String::fromUTF8 ("\xef\xbf\xbd\xef\xbf\xbd"));
    EXPECT_EQ (p.getSourceMode(), Mode::Network);
    EXPECT_TRUE (pumpUntil ([&] { return p.statusText().startsWith ("No response"); }));
    EXPECT_TRUE (treeOf (save (p))["host"].toString().isNotEmpty());
}

//==============================================================================
// A host may restore on a thread of its own: the sources still start and stop on the message
// thread only, and neither thread waits for the other.

TEST_F (SavedState, RestoreFromAnotherThreadSwitchesSourcesOnTheMessageThread)
{
    auto rig = startUdpRig ({});
    ASSERT_NE (rig, nullptr);
    juce::ValueTree network ("CorvaneVodede");
    network.setProperty ("mode", 1, nullptr);
    network.setProperty ("engaged", 1, nullptr);
    network.setProperty ("host", juce::String (rig->address()), nullptr);
    network.setProperty ("stream", 2, nullptr);
    const auto networkBlock = blockOf (network);
    const auto localBlock = stateFor ({});

    VodedePluginProcessor p;
    // The message thread waits for the restoring thread: the restore must not wait for it.
    std::thread ([&] { restore (p, networkBlock); }).join();
    // A save before the switch has run writes the state as restored.
    const auto tree = treeOf (save (p));
    EXPECT_EQ ((int) tree["mode"], 1);
    EXPECT_EQ ((int) tree["engaged"], 1);
    EXPECT_EQ ((int) tree["stream"], 2);
    ASSERT_TRUE (pumpUntil ([&] { return p.statusText() == "Receiving over network"; }));

    // Restores from two threads while the window switches sources: one start or stop at a time.
    std::atomic<int> running { 2 };
    const auto restoring = [&] (int first)
    {
        for (int i = 0; i < 20; ++i)
            restore (p, (i + first) % 2 == 0 ? localBlock : networkBlock);
        --running;
    };
    std::thread a (restoring, 0), b (restoring, 1);
    while (running > 0)
    {
        p.setSourceMode (Mode::Network);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    a.join();
    b.join();

    // The last restore stands.
    std::thread ([&] { restore (p, localBlock); }).join();
    ASSERT_TRUE (pumpUntil ([&] { return p.getSourceMode() == Mode::Local; }));
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_EQ (p.getSourceMode(), Mode::Local);
    EXPECT_FALSE (p.isNetworkEngaged());
    EXPECT_TRUE (p.discoveredRigs().empty());
}
