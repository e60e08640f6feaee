// The credential store against a real Secret Service: a private session bus with an unlocked
// GNOME keyring, shared by every test of this process.
#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "plugin/VodedeBackgroundJobs.h"
#include "plugin/VodedeCredentialStore.h"
#include "unit/control/ControlSupport.h"

using corvane::vodede::VodedeCredentialStore;

namespace
{
class CredentialStore : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (vodedetest::sharedKeyring().isUp()) << "the test keyring did not start"; }
    static pid_t keyringPid() { return vodedetest::sharedKeyring().daemonPid(); }

    // An account of this test alone, whichever tests share the keyring.
    static juce::String account (const char* what)
    {
        return juce::String (what) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name() + "-"
               + juce::String (getpid()) + ".local";
    }
};
} // namespace

TEST_F (CredentialStore, StoresReplacesAndRemovesPerAccount)
{
    const auto rig = account ("rig");
    EXPECT_EQ (VodedeCredentialStore::lookup (rig), juce::String());

    ASSERT_TRUE (VodedeCredentialStore::store (rig, "first"));
    EXPECT_EQ (VodedeCredentialStore::lookup (rig), "first");

    ASSERT_TRUE (VodedeCredentialStore::store (rig, juce::String::fromUTF8 ("s\xc3\xa9" "cond")));
    EXPECT_EQ (VodedeCredentialStore::lookup (rig), juce::String::fromUTF8 ("s\xc3\xa9" "cond"));

    // Accounts are kept apart, including ones that differ only in letter case.
    ASSERT_TRUE (VodedeCredentialStore::store (rig.toUpperCase(), "other"));
    EXPECT_EQ (VodedeCredentialStore::lookup (rig), juce::String::fromUTF8 ("s\xc3\xa9" "cond"));

    // An empty password removes the entry; no entry is an answer, not a failure.
    ASSERT_TRUE (VodedeCredentialStore::store (rig, {}));
    EXPECT_EQ (VodedeCredentialStore::lookup (rig), juce::String());

    // No account, no entry.
    EXPECT_FALSE (VodedeCredentialStore::store ({}, "x"));
    EXPECT_EQ (VodedeCredentialStore::lookup ({}), juce::String());
}

TEST_F (CredentialStore, FrozenServiceCountsAsUnreadableAndIsReachedAgainLater)
{
    const auto rig = account ("frozen");
    ASSERT_TRUE (VodedeCredentialStore::store (rig, "pw"));

    const pid_t keyring = keyringPid();
    ASSERT_GT (keyring, 0);
    ASSERT_EQ (kill (keyring, SIGSTOP), 0);

    const auto start = juce::Time::getMillisecondCounter();
    EXPECT_EQ (VodedeCredentialStore::lookup (rig), std::nullopt);
    EXPECT_FALSE (VodedeCredentialStore::store (rig, "new"));
    // Bounded: far below the service's own 25 s D-Bus timeout.
    EXPECT_LT (juce::Time::getMillisecondCounter() - start, 10000u);

    ASSERT_EQ (kill (keyring, SIGCONT), 0);
    // The keyring may still be answering the cancelled calls; it is reached again soon.
    std::optional<juce::String> found;
    for (int i = 0; i < 50 && found != juce::String ("pw"); ++i)
    {
        found = VodedeCredentialStore::lookup (rig);
        if (found != juce::String ("pw"))
            juce::Thread::sleep (100);
    }
    EXPECT_EQ (found, "pw");
}

// With the bus itself frozen, libsecret does not return on a cancel: the call stays stuck for as
// long as the bus is. The caller still returns after its bound, leaving the call to finish on its
// own thread, which it does once the bus answers again.
TEST_F (CredentialStore, CallerDoesNotWaitForACallThatIgnoresTheCancel)
{
    const auto rig = account ("stuck");
    ASSERT_TRUE (corvane::VodedeBackgroundJobs::waitForAll (30000));
    const int before = corvane::VodedeBackgroundJobs::pending();

    const pid_t bus = vodedetest::sharedKeyring().busPid();
    ASSERT_GT (bus, 0);
    ASSERT_EQ (kill (bus, SIGSTOP), 0);
    const bool stored = VodedeCredentialStore::store (rig, "late");
    const auto looked = VodedeCredentialStore::lookup (rig);
    // Both calls are still stuck: neither caller waited for its call to end.
    const int stuck = corvane::VodedeBackgroundJobs::pending() - before;
    ASSERT_EQ (kill (bus, SIGCONT), 0);

    EXPECT_FALSE (stored);
    EXPECT_EQ (looked, std::nullopt);
    EXPECT_EQ (stuck, 2);
    EXPECT_TRUE (corvane::VodedeBackgroundJobs::waitForAll (30000));
}

// Runs only as the child of the test below, with no session bus in its environment.
TEST (CredentialStoreWithoutBus, DISABLED_AnswersAtOnceWithNothing)
{
    const auto start = juce::Time::getMillisecondCounter();
    EXPECT_EQ (VodedeCredentialStore::lookup ("rig.local"), std::nullopt);
    EXPECT_FALSE (VodedeCredentialStore::store ("rig.local", "pw"));
    EXPECT_LT (juce::Time::getMillisecondCounter() - start, 5000u);
}

// Without a session bus the store is skipped rather than a bus launched. The environment is set
// for a child process only, so this process's own store and its other tests are untouched.
TEST (CredentialStoreWithoutBus, AnswersAtOnceWithNothing)
{
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
    juce::ChildProcess child;
    ASSERT_TRUE (child.start (juce::StringArray { "env", "-u", "DBUS_SESSION_BUS_ADDRESS",
                                                  "XDG_RUNTIME_DIR=/nonexistent-vodede", self,
                                                  "--gtest_also_run_disabled_tests",
                                                  "--gtest_filter=CredentialStoreWithoutBus.DISABLED_AnswersAtOnceWithNothing" }));
    const auto output = child.readAllProcessOutput();
    ASSERT_TRUE (child.waitForProcessToFinish (60000));
    EXPECT_EQ (child.getExitCode(), 0u) << output;
    EXPECT_TRUE (output.contains ("[  PASSED  ] 1 test")) << output;
}
