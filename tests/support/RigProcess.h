#pragma once

#include <csignal>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vodedetest
{
// `vodede-rig COMMAND ARGS...` (command "local", "udp" or "dnssd") as a child process. It inherits
// the environment (HOME, the bus address); its standard output is dropped. Should this process
// die first, the rig still ends after two minutes unless ARGS give their own --seconds. Stopped
// and reaped on destruction.
class RigProcess
{
public:
    RigProcess (const std::string& command, const std::vector<std::string>& args = {});
    ~RigProcess();

    RigProcess (const RigProcess&) = delete;
    RigProcess& operator= (const RigProcess&) = delete;

    bool started() const { return pid > 0; }

    // Sends a signal without waiting, so that many rigs can end at once.
    void signal (int sig) const;
    void terminate() const { signal (SIGTERM); }

    // Ends the rig with `sig` and waits for it, so that it no longer counts as alive (a zombie
    // still answers kill (pid, 0)). A rig that does not end within a generous bound is killed.
    // Its exit status, -1 when it did not exit normally.
    int stop (int sig = SIGTERM);

private:
    pid_t pid = -1;
};
} // namespace vodedetest
