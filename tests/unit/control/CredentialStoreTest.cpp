// The credential store against a real Secret Service: a private session bus with an unlocked
// GNOME keyring, started for this test process.
#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "plugin/VodedeCredentialStore.h"
#include "unit/control/ControlSupport.h"

using corvane::vodede::VodedeCredentialStore;

namespace
{
class CredentialStore : public testing::Test
{
protected:
    static void SetUpTestSuite() { keyring = new vodedetest::TestKeyring(); }
    static void TearDownTestSuite() { delete keyring; }
    void SetUp() override { ASSERT_TRUE (keyring->isUp()) << "the test keyring did not start"; }
    static pid_t keyringPid() { return keyring->daemonPid(); }
    static inline vodedetest::TestKeyring* keyring = nullptr;
};
} // namespace

TEST_F (CredentialStore, StoresReplacesAndRemovesPerAccount)
{
    const juce::String rig = "rig-" + juce::String (getpid()) + ".local";
    EXPECT_TRUE (VodedeCredentialStore::lookup (rig).isEmpty());

    ASSERT_TRUE (VodedeCredentialStore::store (rig, "first"));
    EXPECT_EQ (VodedeCredentialStore::lookup (rig), "first");

    ASSERT_TRUE (VodedeCredentialStore::store (rig, juce::String::fromUTF8 ("s\xc3\xa9" "cond")));
    EXPECT_EQ (VodedeCredentialStore::lookup (rig), juce::String::fromUTF8 ("s\xc3\xa9" "cond"));

    // Accounts are kept apart, including ones that differ only in letter case.
    ASSERT_TRUE (VodedeCredentialStore::store (rig.toUpperCase(), "other"));
    EXPECT_EQ (VodedeCredentialStore::lookup (rig), juce::String::fromUTF8 ("s\xc3\xa9" "cond"));

    // An empty password removes the entry.
    ASSERT_TRUE (VodedeCredentialStore::store (rig, {}));
    EXPECT_TRUE (VodedeCredentialStore::lookup (rig).isEmpty());

    // No account, no entry.
    EXPECT_FALSE (VodedeCredentialStore::store ({}, "x"));
    EXPECT_TRUE (VodedeCredentialStore::lookup ({}).isEmpty());
}

TEST_F (CredentialStore, FrozenServiceCountsAsNoPasswordAndIsReachedAgainLater)
{
    const juce::String rig = "frozen-" + juce::String (getpid());
    ASSERT_TRUE (VodedeCredentialStore::store (rig, "pw"));

    const pid_t keyring = keyringPid();
    ASSERT_GT (keyring, 0);
    ASSERT_EQ (kill (keyring, SIGSTOP), 0);

    const auto start = juce::Time::getMillisecondCounter();
    EXPECT_TRUE (VodedeCredentialStore::lookup (rig).isEmpty());
    EXPECT_FALSE (VodedeCredentialStore::store (rig, "new"));
    // Bounded: far below the service's own 25 s D-Bus timeout.
    EXPECT_LT (juce::Time::getMillisecondCounter() - start, 10000u);

    ASSERT_EQ (kill (keyring, SIGCONT), 0);
    // The keyring may still be answering the cancelled calls; it is reached again soon.
    juce::String found;
    for (int i = 0; i < 50 && found.isEmpty(); ++i)
    {
        found = VodedeCredentialStore::lookup (rig);
        if (found.isEmpty())
            juce::Thread::sleep (100);
    }
    EXPECT_EQ (found, "pw");
}

TEST (CredentialStoreWithoutBus, AnswersAtOnceWithNothing)
{
    unsetenv ("DBUS_SESSION_BUS_ADDRESS");
    setenv ("XDG_RUNTIME_DIR", "/nonexistent-vodede", 1);
    const auto start = juce::Time::getMillisecondCounter();
    EXPECT_TRUE (VodedeCredentialStore::lookup ("rig.local").isEmpty());
    EXPECT_FALSE (VodedeCredentialStore::store ("rig.local", "pw"));
    EXPECT_LT (juce::Time::getMillisecondCounter() - start, 5000u);
}
