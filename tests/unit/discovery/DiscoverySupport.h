#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "unit/TestSupport.h"

namespace vodedetest
{
// A private system bus and avahi-daemon for this test process, run through the project's
// scripts/services-up.sh and services-down.sh. The folder and the bus address carry this process's
// pid; the address is put into the environment, which the rig processes inherit. The destructor
// brings the services down.
class AvahiServices
{
public:
    AvahiServices();
    ~AvahiServices();

    bool up();
    void down();

private:
    std::string dir;
};

// `vodede-rig dnssd ARGS...` as a child process. stop() ends it with SIGTERM, as a user would, and
// waits for it; the destructor kills whatever still runs.
class RigProcess
{
public:
    explicit RigProcess (const std::vector<std::string>& dnssdArgs);
    ~RigProcess();

    bool isRunning() const { return pid > 0; }

    // Exit status of the rig, -1 when it did not end normally.
    int stop();

private:
    pid_t pid = -1;
};

} // namespace vodedetest
