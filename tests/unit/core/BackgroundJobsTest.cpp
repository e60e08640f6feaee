#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <csignal>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "net/VodedeMdnsBrowser.h"
#include "plugin/VodedeBackgroundJobs.h"
#include "plugin/VodedeCredentialStore.h"
#include "plugin/VodedePluginProcessor.h"
#include "support/TestSupport.h"
#include "support/ThreadCount.h"
#include "unit/network/NetClientTestAccess.h"

using corvane::VodedeBackgroundJobs;
using corvane::vodede::VodedeCredentialStore;
using corvane::vodede::VodedeMdnsBrowser;
using corvane::vodede::VodedeNetClient;
using corvane::vodede::VodedeNetClientTestAccess;

extern char** environ;

namespace
{
// A job that blocks until released, as a lookup stuck in a frozen resolver would.
struct Gate
{
    std::atomic<bool> open { false };
    std::atomic<bool> entered { false };
};

void waitUntil (const std::atomic<bool>& flag)
{
    for (int i = 0; i < 10000 && ! flag.load(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}
} // namespace

TEST (BackgroundJobs, StartDoesNotWaitAndTheOwnerJoinsOnceTheJobEnds)
{
    ASSERT_TRUE (VodedeBackgroundJobs::waitForAll (10000));
    const int threadsBefore = vodedetest::countThreads();

    auto gate = std::make_shared<Gate>();
    ASSERT_TRUE (VodedeBackgroundJobs::start (
        [gate]
        {
            gate->entered = true;
            while (! gate->open.load())
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }));
    waitUntil (gate->entered);
    ASSERT_TRUE (gate->entered.load());

    // The stuck job holds its thread; a bounded wait gives up instead of hanging.
    EXPECT_FALSE (VodedeBackgroundJobs::waitForAll (20));
    EXPECT_EQ (VodedeBackgroundJobs::pending(), 1);

    gate->open = true;
    EXPECT_TRUE (VodedeBackgroundJobs::waitForAll (10000));
    EXPECT_EQ (VodedeBackgroundJobs::pending(), 0);
    EXPECT_EQ (vodedetest::countThreads(), threadsBefore);
    // The job's captures are released before it counts as done.
    EXPECT_EQ (gate.use_count(), 1);
}

TEST (BackgroundJobs, FinishedJobsAreJoinedAsNewOnesStart)
{
    ASSERT_TRUE (VodedeBackgroundJobs::waitForAll (10000));
    const int threadsBefore = vodedetest::countThreads();

    for (int i = 0; i < 300; ++i)
    {
        auto token = std::make_shared<int> (0);
        ASSERT_TRUE (VodedeBackgroundJobs::start ([token] {}));
        // The job lets go of its captures just before it reports done.
        for (int w = 0; w < 10000 && token.use_count() > 1; ++w)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    // Without reaping all 300 would still be held. Jobs that let go of their captures but have not
    // yet taken the owner's lock to report are not reaped yet: on an instrumented run on a busy
    // machine some tens of them queue behind the starts.
    EXPECT_LE (VodedeBackgroundJobs::pending(), 100);
    EXPECT_LE (vodedetest::countThreads(), threadsBefore + 100);
    EXPECT_TRUE (VodedeBackgroundJobs::waitForAll (10000));
}

namespace
{
// Holds every job given to it until released, as calls stuck in a frozen resolver or daemon do.
struct Latch
{
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;

    void hold()
    {
        std::unique_lock<std::mutex> g (lock);
        changed.wait (g, [this] { return released; });
    }

    void release()
    {
        {
            const std::lock_guard<std::mutex> g (lock);
            released = true;
        }
        changed.notify_all();
    }
};

// Sets an environment variable for the life of the object.
struct ScopedEnv
{
    ScopedEnv (const char* n, const char* value) : name (n)
    {
        if (const char* old = std::getenv (n))
            previous = old;
        setenv (n, value, 1);
    }

    ~ScopedEnv()
    {
        if (previous)
            setenv (name, previous->c_str(), 1);
        else
            unsetenv (name);
    }

    const char* name;
    std::optional<std::string> previous;
};

// A session bus that is named, so that the credential store is tried, but not there.
constexpr const char* kAbsentBus = "unix:path=/nonexistent/vodede-session-bus";

void useInstantResolver (VodedeNetClient& client)
{
    VodedeNetClientTestAccess::setNameLookup (client, [] (const std::string&, int)
                                              { return std::vector<VodedeNetClient::Endpoint> {}; });
}
} // namespace

TEST (BackgroundJobs, PastTheCapCallersFailIntoTheirExistingResults)
{
    ASSERT_TRUE (VodedeBackgroundJobs::waitForAll (10000));
    auto latch = std::make_shared<Latch>();
    for (int i = 0; i < VodedeBackgroundJobs::maxRunning; ++i)
        ASSERT_TRUE (VodedeBackgroundJobs::start ([latch] { latch->hold(); }));
    const int threads = vodedetest::countThreads();

    auto token = std::make_shared<int> (0);
    EXPECT_FALSE (VodedeBackgroundJobs::start ([token] {}));
    EXPECT_EQ (token.use_count(), 1) << "a refused job is dropped";

    VodedeNetClient client;
    useInstantResolver (client);
    client.connect ("vodede-capped.invalid", 8713, "pw", 1);
    EXPECT_EQ (client.status(), VodedeNetClient::Status::NoResponse);
    EXPECT_FALSE (client.isThreadRunning());

    VodedeMdnsBrowser browser;
    browser.start();
    EXPECT_TRUE (browser.snapshot().empty());

    {
        const ScopedEnv bus ("DBUS_SESSION_BUS_ADDRESS", kAbsentBus);
        EXPECT_FALSE (VodedeCredentialStore::lookup ("studio-rig.local").has_value());
        EXPECT_FALSE (VodedeCredentialStore::store ("studio-rig.local", "pw"));
    }

    EXPECT_EQ (VodedeBackgroundJobs::pending(), VodedeBackgroundJobs::maxRunning);
    EXPECT_EQ (vodedetest::countThreads(), threads);

    latch->release();
    ASSERT_TRUE (VodedeBackgroundJobs::waitForAll (10000));

    // Below the cap the same calls start their work again.
    client.connect ("vodede-capped.invalid", 8713, "pw", 1);
    EXPECT_EQ (client.status(), VodedeNetClient::Status::Connecting);
    EXPECT_TRUE (vodedetest::pumpUntil ([&] { return client.status() == VodedeNetClient::Status::NoResponse; }));
    client.disconnect();
    browser.stop();
    EXPECT_TRUE (VodedeBackgroundJobs::waitForAll (10000));
}

namespace
{
// Something thrown that is not a std::exception, as a library may throw.
struct NotAnException
{
    int code = 7;
};

// The two kinds of throw a job may meet.
const std::vector<std::pair<const char*, std::function<void()>>>& throwers()
{
    static const std::vector<std::pair<const char*, std::function<void()>>> all {
        { "std::bad_alloc", [] { throw std::bad_alloc(); } },
        { "a type of its own", [] { throw NotAnException(); } },
    };
    return all;
}

// A job's result as a caller waits for it.
struct Outcome
{
    std::mutex lock;
    std::condition_variable changed;
    bool finished = false, failed = false;

    void report (bool asFailure)
    {
        {
            const std::lock_guard<std::mutex> g (lock);
            finished = true;
            failed = asFailure;
        }
        changed.notify_all();
    }

    bool await()
    {
        std::unique_lock<std::mutex> g (lock);
        return changed.wait_for (g, std::chrono::seconds (10), [this] { return finished; });
    }
};
} // namespace

TEST (BackgroundJobs, AJobThatThrowsFailsIntoItsResultAndLaterJobsStillRun)
{
    ASSERT_TRUE (VodedeBackgroundJobs::waitForAll (10000));
    for (const auto& thrower : throwers())
    {
        const auto* kind = thrower.first;
        const auto& toThrow = thrower.second;
        SCOPED_TRACE (kind);
        auto outcome = std::make_shared<Outcome>();
        auto token = std::make_shared<int> (0);
        ASSERT_TRUE (VodedeBackgroundJobs::start (
            [outcome, token, toThrow]
            {
                toThrow();
                outcome->report (false);
            },
            [outcome] { outcome->report (true); }));

        // Its waiter is released with the failure, and the process is still here to see it.
        ASSERT_TRUE (outcome->await());
        EXPECT_TRUE (outcome->failed);
        EXPECT_TRUE (VodedeBackgroundJobs::waitForAll (10000));
        EXPECT_EQ (VodedeBackgroundJobs::pending(), 0);
        EXPECT_EQ (token.use_count(), 1) << "the job's captures are released";

        // One without a failure path, and one whose failure path throws as well, end all the same.
        ASSERT_TRUE (VodedeBackgroundJobs::start (toThrow));
        ASSERT_TRUE (VodedeBackgroundJobs::start (toThrow, toThrow));
        EXPECT_TRUE (VodedeBackgroundJobs::waitForAll (10000));

        auto later = std::make_shared<Outcome>();
        ASSERT_TRUE (
            VodedeBackgroundJobs::start ([later] { later->report (false); }, [later] { later->report (true); }));
        ASSERT_TRUE (later->await());
        EXPECT_FALSE (later->failed);
    }
    EXPECT_TRUE (VodedeBackgroundJobs::waitForAll (10000));
}

TEST (BackgroundJobs, ALookupThatThrowsEndsInNoResponseAndTheNextConnectAsksAgain)
{
    ASSERT_TRUE (VodedeBackgroundJobs::waitForAll (10000));
    for (const auto& thrower : throwers())
    {
        const auto* kind = thrower.first;
        const auto& toThrow = thrower.second;
        SCOPED_TRACE (kind);
        auto calls = std::make_shared<std::atomic<int>> (0);
        VodedeNetClient client;
        VodedeNetClientTestAccess::setNameLookup (client,
                                                  [calls, toThrow] (const std::string&, int)
                                                  {
                                                      ++*calls;
                                                      toThrow();
                                                      return std::vector<VodedeNetClient::Endpoint> {};
                                                  });

        for (int attempt = 1; attempt <= 2; ++attempt)
        {
            const auto t = std::chrono::steady_clock::now();
            client.connect ("vodede-throws.invalid", 8713, "pw", 1);
            ASSERT_TRUE (
                vodedetest::pumpUntil ([&] { return client.status() == VodedeNetClient::Status::NoResponse; }));
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - t).count();
            std::printf ("%s, connect %d: \"No response\" after %lld ms\n", kind, attempt, static_cast<long long> (ms));
            // A lookup that failed is not joined by the next connect: it asks the resolver again.
            EXPECT_EQ (calls->load(), attempt);
        }
        client.disconnect();
    }
    EXPECT_TRUE (VodedeBackgroundJobs::waitForAll (10000));
}

//==============================================================================
// The process's exit and a system that refuses threads, each in a child process: this test
// executable run again with only BackgroundJobsChild.Scenario and the scenario's name in
// VODEDE_JOBS_CHILD.
namespace
{
constexpr const char* kScenarioVariable = "VODEDE_JOBS_CHILD";

std::string describeStatus (int status)
{
    if (status == -1)
        return "did not run or end";
    if (WIFEXITED (status))
        return "exited with " + std::to_string (WEXITSTATUS (status));
    if (WIFSIGNALED (status))
        return std::string ("killed by ") + strsignal (WTERMSIG (status));
    return "status " + std::to_string (status);
}

struct ChildRun
{
    int status = -1; // the wait status; -1 when it could not run or took over a minute
    std::string output;

    // Exited with 0, and no sanitizer reported anything (a report from a thread left running at
    // exit may come too late to change the exit code).
    bool ok() const
    {
        return status != -1 && WIFEXITED (status) && WEXITSTATUS (status) == 0
               && output.find ("Sanitizer") == std::string::npos;
    }
};

// Runs the scenario in a child. What the child printed is shown when it did not end well.
ChildRun runScenario (const std::string& scenario)
{
    ChildRun run;
    char outputPath[] = "/tmp/vodede-jobs-child-XXXXXX";
    const int output = mkstemp (outputPath);
    if (output < 0)
        return run;
    unlink (outputPath);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2 (&actions, output, STDERR_FILENO);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp (*e, kScenarioVariable, std::strlen (kScenarioVariable)) != 0)
            env.emplace_back (*e);
    env.push_back (std::string (kScenarioVariable) + "=" + scenario);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back (e.data());
    envp.push_back (nullptr);

    std::string self = "/proc/self/exe", filter = "--gtest_filter=BackgroundJobsChild.Scenario";
    char* argv[] = { self.data(), filter.data(), nullptr };
    pid_t pid = -1;
    const bool spawned = posix_spawn (&pid, self.c_str(), &actions, nullptr, argv, envp.data()) == 0;
    posix_spawn_file_actions_destroy (&actions);

    if (spawned)
    {
        bool ended = false;
        for (int i = 0; i < 60000 && ! ended; ++i)
        {
            ended = waitpid (pid, &run.status, WNOHANG) == pid;
            if (! ended)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        if (! ended)
        {
            kill (pid, SIGKILL);
            waitpid (pid, &run.status, 0);
            run.status = -1;
        }
    }

    char chunk[4096];
    for (auto n = pread (output, chunk, sizeof (chunk), 0); n > 0;
         n = pread (output, chunk, sizeof (chunk), static_cast<off_t> (run.output.size())))
        run.output.append (chunk, static_cast<size_t> (n));
    close (output);

    if (! run.ok())
        std::printf ("--- child %s, %s ---\n%s--- end of child %s ---\n", scenario.c_str(),
                     describeStatus (run.status).c_str(), run.output.c_str(), scenario.c_str());
    return run;
}

//------------------------------------------------------------------------------
// In the child.

// A job that outlives the owner's wait at exit.
std::atomic<bool> lateJobEnded { false };

// Registered before the owner exists, so it runs after the owner's wait at exit. It keeps the
// process alive until the late job has ended and reported, and lays canaries over memory freed
// at exit: a write into one is a write into freed memory, which the optimised build would
// otherwise let pass unseen.
void awaitTheLateJob()
{
    constexpr size_t canaryBytes = 32; // the size of a job's entry
    unsigned char* canaries[64];
    for (auto*& c : canaries)
    {
        c = static_cast<unsigned char*> (std::malloc (canaryBytes));
        std::memset (c, 0x5a, canaryBytes);
    }

    for (int i = 0; i < 20000 && ! lateJobEnded.load(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    std::this_thread::sleep_for (std::chrono::milliseconds (300)); // for its report to the owner

    for (auto* c : canaries)
        for (size_t i = 0; i < canaryBytes; ++i)
            if (c[i] != 0x5a)
            {
                std::fputs ("a job left running at exit wrote into freed memory\n", stderr);
                std::_Exit (3);
            }
    for (auto* c : canaries)
        std::free (c);
}

size_t addressSpaceInUse()
{
    std::ifstream status ("/proc/self/status");
    std::string line;
    while (std::getline (status, line))
        if (line.rfind ("VmSize:", 0) == 0)
            return static_cast<size_t> (std::stoull (line.substr (7))) * 1024;
    return 0;
}

// Leaves the process no room for another thread: the address space may grow by 4 MiB, a thread's
// stack takes 8. Jobs hold the stacks of ended threads that the C library keeps for reuse, until
// the system refuses one. The number of jobs started, or -1 when none was refused.
int refuseThreads (const std::shared_ptr<Latch>& latch)
{
    rlimit limit {};
    getrlimit (RLIMIT_AS, &limit);
    limit.rlim_cur = addressSpaceInUse() + (4u << 20);
    if (setrlimit (RLIMIT_AS, &limit) != 0)
        return -1;

    for (int started = 0; started < VodedeBackgroundJobs::maxRunning; ++started)
    {
        bool ok = false;
        try
        {
            ok = VodedeBackgroundJobs::start ([latch] { latch->hold(); });
        }
        catch (const std::exception&)
        {
            // How the code before reported it; the scenario goes on to the callers.
        }
        if (! ok)
            return started;
    }
    return -1;
}

void allowThreads()
{
    rlimit limit {};
    getrlimit (RLIMIT_AS, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit (RLIMIT_AS, &limit);
}
} // namespace

TEST (BackgroundJobsChild, Scenario)
{
    const char* chosen = std::getenv (kScenarioVariable);
    if (chosen == nullptr)
        GTEST_SKIP() << "runs only as the child of BackgroundJobsAtExit";
    const std::string scenario = chosen;

    if (scenario == "left-running")
    {
        std::atexit (awaitTheLateJob);
        ASSERT_TRUE (VodedeBackgroundJobs::start (
            []
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (VodedeBackgroundJobs::unloadWaitMs + 700));
                lateJobEnded = true;
            }));
        std::exit (0); // as a host quits
    }

    // Built while threads can still be made: the processor's timer has one of its own.
    auto processor = std::make_unique<corvane::vodede::VodedePluginProcessor>();
    juce::MemoryBlock networkState;
    processor->setNetworkTarget ("vodede-refused.invalid", "pw");
    processor->setSourceMode (corvane::vodede::VodedePluginProcessor::SourceMode::Local);

    auto latch = std::make_shared<Latch>();
    const int held = refuseThreads (latch);
    ASSERT_GE (held, 0) << "the system did not refuse a thread";

    if (scenario == "refused-jobs")
    {
        auto token = std::make_shared<int> (0);
        EXPECT_FALSE (VodedeBackgroundJobs::start ([token] {}));
        EXPECT_EQ (token.use_count(), 1);
        EXPECT_EQ (VodedeBackgroundJobs::pending(), held);
    }
    else if (scenario == "refused-lookup" || scenario == "refused-receive-thread")
    {
        VodedeNetClient client;
        useInstantResolver (client);
        client.connect (scenario == "refused-lookup" ? "vodede-refused.invalid" : "127.0.0.1", 9, "pw", 1);
        EXPECT_EQ (client.status(), VodedeNetClient::Status::NoResponse);
        EXPECT_FALSE (client.isThreadRunning());
    }
    else if (scenario == "refused-discovery")
    {
        VodedeMdnsBrowser browser;
        browser.start();
        EXPECT_TRUE (browser.snapshot().empty());
        browser.stop();
    }
    else if (scenario == "refused-credentials")
    {
        const ScopedEnv bus ("DBUS_SESSION_BUS_ADDRESS", kAbsentBus);
        EXPECT_FALSE (VodedeCredentialStore::lookup ("studio-rig.local").has_value());
        EXPECT_FALSE (VodedeCredentialStore::store ("studio-rig.local", "pw"));

        // Through the host's calls: a save and a restore of a connected network state.
        processor->setSourceMode (corvane::vodede::VodedePluginProcessor::SourceMode::Network);
        processor->connectNetwork();
        processor->getStateInformation (networkState);
        processor->setStateInformation (networkState.getData(), static_cast<int> (networkState.getSize()));
        EXPECT_TRUE (processor->statusText().startsWith ("No response")) << processor->statusText();
        EXPECT_TRUE (processor->discoveredRigs().empty());
    }
    else
    {
        ADD_FAILURE() << "unknown scenario " << scenario;
    }

    allowThreads();
    latch->release();
    EXPECT_TRUE (VodedeBackgroundJobs::waitForAll (10000));
    EXPECT_EQ (VodedeBackgroundJobs::pending(), 0);
    processor.reset();
    // The process then ends as a host's does, through the owner's wait at exit.
}

TEST (BackgroundJobsAtExit, AJobLeftRunningEndsIntoNothingFreed) { EXPECT_TRUE (runScenario ("left-running").ok()); }

TEST (BackgroundJobsAtExit, ThreadsTheSystemRefusesFailTheirCallersAndNothingThrows)
{
    for (const char* scenario :
         { "refused-jobs", "refused-lookup", "refused-receive-thread", "refused-discovery", "refused-credentials" })
    {
        EXPECT_TRUE (runScenario (scenario).ok()) << scenario;
    }
}
