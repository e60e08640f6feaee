#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <juce_core/juce_core.h>

#include "support/TempHome.h"
#include "support/ProcessorTestAccess.h"

extern char** environ;

namespace vodedetest
{
// A name for a shared-memory object that no parallel test run uses.
inline std::string uniqueShmName (const std::string& tag)
{
    static std::atomic<int> counter { 0 };
    return "/vodede-t" + std::to_string (::getpid()) + "-" + std::to_string (++counter) + "-" + tag;
}

// Polls without running the message loop, so the processor's own timer stays quiet.
inline bool waitFor (const std::function<bool()>& condition, int timeoutMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return true;
}

// `vodede-rig local ARGS...` as a separate process; it inherits HOME. Stopped and reaped on
// destruction; should this process die first, the rig still ends after its --seconds.
class RigProcess
{
public:
    explicit RigProcess (const std::vector<std::string>& args)
    {
        std::vector<std::string> all { VODEDE_RIG_PATH, "local", "--seconds", "120" };
        all.insert (all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back (a.data());
        argv.push_back (nullptr);

        if (::posix_spawn (&pid, VODEDE_RIG_PATH, nullptr, nullptr, argv.data(), environ) != 0)
            pid = -1;
    }

    ~RigProcess() { stop(); }

    bool started() const { return pid > 0; }
    void signal (int sig) const
    {
        if (pid > 0)
            ::kill (pid, sig);
    }

    // Ends the rig and waits for it, so that it no longer counts as alive; its exit status.
    int stop (int sig = SIGTERM)
    {
        if (pid <= 0)
            return -1;
        ::kill (pid, sig);
        int status = 0;
        ::waitpid (pid, &status, 0);
        pid = -1;
        return status;
    }

private:
    pid_t pid = -1;
};

// Open descriptors of this process, to show that refused opens leak none.
inline int openDescriptorCount()
{
    int n = 0;
    if (DIR* d = ::opendir ("/proc/self/fd"))
    {
        while (::readdir (d) != nullptr)
            ++n;
        ::closedir (d);
    }
    return n;
}
} // namespace vodedetest
