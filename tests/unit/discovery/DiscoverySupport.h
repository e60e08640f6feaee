#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

#include "net/VodedeMdnsBrowser.h"
#include "support/RigProcess.h"
#include "support/TestSupport.h"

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

    // The running avahi-daemon's pid, or -1.
    pid_t daemonPid() const;

private:
    std::string dir;
};

// Stops the services' avahi-daemon (SIGSTOP) for the life of the object, as a hung daemon would
// be, and lets it go on (SIGCONT) afterwards, also when a test fails meanwhile.
class FrozenDaemon
{
public:
    explicit FrozenDaemon (const AvahiServices& services);
    ~FrozenDaemon();

    bool isFrozen() const { return pid > 0; }

private:
    pid_t pid = -1;
};

// How long f takes, in ms.
double millisecondsOf (const std::function<void()>& f);

constexpr int discoveryTimeoutMs = 20000;

// An instance name of this test process's own.
std::string uniqueName (const std::string& what);

// The entry of the rig named name (UTF-8) in a rig list, when it is there.
std::optional<corvane::vodede::DiscoveredRig> findRig (const std::vector<corvane::vodede::DiscoveredRig>& rigs,
                                                       const std::string& name);

// Runs the message loop until list() holds the rig, at most discoveryTimeoutMs; its entry then.
std::optional<corvane::vodede::DiscoveredRig>
waitForRig (const std::function<std::vector<corvane::vodede::DiscoveredRig>()>& list, const std::string& name);

// Brings the services up for each test. Discovery runs that a test left behind end in the
// background; the test waits for them before its services go down, so that none is still
// running when the next test counts threads.
class DiscoveryFixture : public testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    AvahiServices services;
};

} // namespace vodedetest
