// The credential store against a real Secret Service: a private session bus with an unlocked
// GNOME keyring, shared by every test of this process.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/VodedeBackgroundJobs.h"
#include "plugin/VodedeCredentialStore.h"
#include "plugin/VodedePluginProcessor.h"
#include "support/ThreadCount.h"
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
    EXPECT_EQ (vodedetest::lookupSoon (rig), juce::String());

    ASSERT_TRUE (vodedetest::storeSoon (rig, "first"));
    EXPECT_EQ (vodedetest::lookupSoon (rig), "first");

    ASSERT_TRUE (vodedetest::storeSoon (rig, juce::String::fromUTF8 ("s\xc3\xa9"
                                                                     "cond")));
    EXPECT_EQ (vodedetest::lookupSoon (rig), juce::String::fromUTF8 ("s\xc3\xa9"
                                                                     "cond"));

    // Accounts are kept apart, including ones that differ only in letter case.
    ASSERT_TRUE (vodedetest::storeSoon (rig.toUpperCase(), "other"));
    EXPECT_EQ (vodedetest::lookupSoon (rig), juce::String::fromUTF8 ("s\xc3\xa9"
                                                                     "cond"));

    // An empty password removes the entry; no entry is an answer, not a failure.
    ASSERT_TRUE (vodedetest::storeSoon (rig, {}));
    EXPECT_EQ (vodedetest::lookupSoon (rig), juce::String());

    // No account, no entry.
    EXPECT_FALSE (VodedeCredentialStore::store ({}, "x"));
    EXPECT_EQ (VodedeCredentialStore::lookup ({}), juce::String());
}

// The keyring stopped, or the session bus in front of it: each call gives up after its bound,
// and the entry is reached again once they answer.
TEST_F (CredentialStore, FrozenServiceCountsAsUnreadableAndIsReachedAgainLater)
{
    auto& keyring = vodedetest::sharedKeyring();
    for (const auto& [what, pid] :
         { std::pair { "keyring", keyring.daemonPid() }, std::pair { "bus", keyring.busPid() } })
    {
        const auto rig = account (what);
        ASSERT_TRUE (vodedetest::storeSoon (rig, "pw")) << what;

        ASSERT_GT (pid, 0) << what;
        ASSERT_EQ (kill (pid, SIGSTOP), 0) << what;
        const auto start = juce::Time::getMillisecondCounter();
        const auto looked = VodedeCredentialStore::lookup (rig);
        const bool stored = VodedeCredentialStore::store (rig, "new");
        const auto took = juce::Time::getMillisecondCounter() - start;
        ASSERT_EQ (kill (pid, SIGCONT), 0) << what;

        EXPECT_EQ (looked, std::nullopt) << what;
        EXPECT_FALSE (stored) << what;
        // Bounded: far below the service's own 25 s D-Bus timeout.
        EXPECT_LT (took, 10000u) << what;

        // Reached again soon. A cancel stops only the waiting: the keyring may still carry out
        // the cancelled store once it answers.
        const auto found = vodedetest::lookupSoon (rig);
        EXPECT_TRUE (found == juce::String ("pw") || found == juce::String ("new")) << what;
    }
}

// A call that ran out of time marks the store as not answering, which callers can ask without
// waiting; a background call, with no caller waiting on it, finds out when it answers again.
TEST_F (CredentialStore, TimeoutMarksTheStoreNotAnsweringUntilItAnswersAgain)
{
    const auto rig = account ("rig");
    ASSERT_TRUE (vodedetest::lookupSoon (rig).has_value());
    EXPECT_TRUE (VodedeCredentialStore::isAnswering());

    ASSERT_GT (keyringPid(), 0);
    ASSERT_EQ (kill (keyringPid(), SIGSTOP), 0);
    const bool looked = VodedeCredentialStore::lookup (rig).has_value();
    const auto calls = VodedeCredentialStore::callsMade();
    const bool answeringWhileStopped = VodedeCredentialStore::isAnswering();
    // Longer than the background call's own bound: it gives up and is started again.
    vodedetest::pumpFor (2 * VodedeCredentialStore::timeoutMs);
    const bool answeringLater = VodedeCredentialStore::isAnswering();
    ASSERT_EQ (kill (keyringPid(), SIGCONT), 0);

    EXPECT_FALSE (looked);
    EXPECT_FALSE (answeringWhileStopped);
    EXPECT_FALSE (answeringLater);
    EXPECT_TRUE (vodedetest::pumpUntil ([] { return VodedeCredentialStore::isAnswering(); }));
    EXPECT_EQ (VodedeCredentialStore::callsMade(), calls);
}

namespace
{
// Holds every store call until opened, whatever its cancel says, as a store stuck for good does.
// Opens however the test ends, so that later tests find the store answering.
struct StuckStore
{
    struct Gate
    {
        std::mutex lock;
        std::condition_variable changed;
        bool open = false;
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();

    StuckStore()
    {
        corvane::vodede::VodedeCredentialStoreTestAccess::setCallGate (
            [g = gate]
            {
                std::unique_lock<std::mutex> l (g->lock);
                g->changed.wait (l, [&] { return g->open; });
            });
    }
    ~StuckStore() { open(); }

    void open()
    {
        corvane::vodede::VodedeCredentialStoreTestAccess::setCallGate ({});
        {
            const std::lock_guard<std::mutex> l (gate->lock);
            gate->open = true;
        }
        gate->changed.notify_all();
    }
};
} // namespace

// A call that never returns holds every later call behind it. Asking whether the store answers
// (as each save does) starts no more calls meanwhile: the stuck call's answer is what tells.
TEST_F (CredentialStore, CallThatNeverReturnsGainsNoThreadsFromLaterSaves)
{
    const auto rig = account ("stuck");
    ASSERT_TRUE (vodedetest::lookupSoon (rig).has_value());
    ASSERT_TRUE (corvane::VodedeBackgroundJobs::waitForAll (10000));

    corvane::vodede::VodedePluginProcessor p;
    p.setNetworkTarget (rig, "typed");
    const int jobsBefore = corvane::VodedeBackgroundJobs::pending();
    const int threadsBefore = vodedetest::countThreads();
    std::vector<int> jobs, threads;
    {
        StuckStore stuck;
        juce::MemoryBlock block;
        // The first save's call gets stuck; every save after it comes past the store's bound.
        for (int i = 0; i < 8; ++i)
        {
            p.getStateInformation (block);
            std::this_thread::sleep_for (std::chrono::milliseconds (VodedeCredentialStore::timeoutMs + 100));
            jobs.push_back (corvane::VodedeBackgroundJobs::pending() - jobsBefore);
            threads.push_back (vodedetest::countThreads() - threadsBefore);
        }
        EXPECT_FALSE (VodedeCredentialStore::isAnswering());
    }

    std::printf ("[ figures  ] jobs / threads held after each save:");
    for (size_t i = 0; i < jobs.size(); ++i)
        std::printf (" %d/%d", jobs[i], threads[i]);
    std::printf ("\n");
    // The stuck call, and a probe that started before it at most.
    EXPECT_LE (jobs.back(), 2);
    EXPECT_LE (threads.back(), 2);
    EXPECT_EQ (jobs.back(), jobs[1]);

    // Once the call returns, the store is found answering again and the next save writes.
    EXPECT_TRUE (vodedetest::pumpUntil ([] { return VodedeCredentialStore::isAnswering(); }));
    EXPECT_TRUE (vodedetest::pumpUntil (
        [&]
        {
            juce::MemoryBlock block;
            p.getStateInformation (block);
            return vodedetest::lookupSoon (rig) == juce::String ("typed");
        }));
    EXPECT_TRUE (corvane::VodedeBackgroundJobs::waitForAll (10000));
}

// A store call that throws (libsecret or an allocation inside it) fails like an unreadable entry
// at once: the caller does not sit out the bound, the store is not taken for stuck, and the next
// call is served.
TEST_F (CredentialStore, CallThatThrowsFailsAtOnceAndLeavesTheStoreAnswering)
{
    const auto rig = account ("throws");
    ASSERT_TRUE (vodedetest::storeSoon (rig, "kept"));
    ASSERT_TRUE (VodedeCredentialStore::isAnswering());

    corvane::vodede::VodedeCredentialStoreTestAccess::setCallGate ([] { throw std::bad_alloc(); });
    const auto found = VodedeCredentialStore::lookup (rig);
    const bool answering = VodedeCredentialStore::isAnswering();
    corvane::vodede::VodedeCredentialStoreTestAccess::setCallGate ({});

    EXPECT_FALSE (found.has_value());
    EXPECT_TRUE (answering) << "the caller waited out the bound as if the store were stuck";
    EXPECT_EQ (vodedetest::lookupSoon (rig), juce::String ("kept"));
    EXPECT_TRUE (corvane::VodedeBackgroundJobs::waitForAll (10000));
}

// Runs only as the child of the test below, with no session bus in its environment.
TEST (CredentialStoreWithoutBus, DISABLED_ChildWithoutBus)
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
    ASSERT_TRUE (child.start (juce::StringArray {
        "env", "-u", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR=/nonexistent-vodede", self,
        "--gtest_also_run_disabled_tests", "--gtest_filter=CredentialStoreWithoutBus.DISABLED_ChildWithoutBus" }));
    const auto output = child.readAllProcessOutput();
    ASSERT_TRUE (child.waitForProcessToFinish (60000));
    EXPECT_EQ (child.getExitCode(), 0u) << output;
    EXPECT_TRUE (output.contains ("[  PASSED  ] 1 test")) << output;
}
