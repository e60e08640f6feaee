#include "RigProcess.h"

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vodedetest
{
RigProcess::RigProcess (const std::string& command, const std::vector<std::string>& args)
{
    // The lifeline comes first, so that a --seconds in args wins.
    std::vector<std::string> all { VODEDE_RIG_PATH, command, "--seconds", "120" };
    all.insert (all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn (&pid, VODEDE_RIG_PATH, &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy (&actions);
}

RigProcess::~RigProcess() { stop(); }

void RigProcess::signal (int sig) const
{
    if (pid > 0)
        ::kill (pid, sig);
}

int RigProcess::stop (int sig)
{
    if (pid <= 0)
        return -1;
    signal (sig);

    // A rig ends within moments of SIGTERM; one stuck in a call to a frozen daemon would not.
    int status = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (::waitpid (pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > giveUp)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    pid = -1;
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}
} // namespace vodedetest
