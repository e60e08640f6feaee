/*
 * Support code for the discovery tests. It runs a private D-Bus and avahi-daemon for this process
 * through the project's shell scripts, pauses and resumes that daemon with signals, times calls,
 * and finds rigs by name in discovered lists. The AvahiServices constructor puts the bus address
 * into the environment before any DNS-SD call. The fixture's SetUp brings the services up, and
 * TearDown waits for background discovery jobs. The services are destroyed after TearDown, so the
 * daemon is still up while those jobs finish.
 */
#include "DiscoverySupport.h"

#include "plugin/VodedeBackgroundJobs.h"

#include <csignal>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace vodedetest
{
namespace
{
// Avahi's DNS-SD library prints a warning to stderr on first use unless told not to.
[[maybe_unused]] const int quietLibrary = setenv ("AVAHI_COMPAT_NOWARN", "1", 1);

// Wraps the text in single quotes for the shell, turning each embedded quote into '\'' (close,
// escaped quote, reopen). For example, it's becomes 'it'\''s'.
std::string quoted (const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string ("'\\''") : std::string (1, c);
    return out + "'";
}

// The script's output is discarded, and the status from std::system is returned, so up() reports
// success only on a zero status.
int runScript (const char* script, const std::string& dir)
{
    const std::string command =
        quoted (std::string (VODEDE_SOURCE_DIR) + "/scripts/" + script) + " " + quoted (dir) + " > /dev/null";
    return std::system (command.c_str());
}
} // namespace

AvahiServices::AvahiServices() : dir ("/tmp/vodede-avahi-" + std::to_string (getpid()))
{
    // Set before this process makes its first DNS-SD call: the bus library reads it only once.
    setenv ("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir + "/system_bus_socket").c_str(), 1);
    // Lets a later run stop these services should this process die without bringing them down.
    setenv ("VODEDE_SERVICES_OWNER", std::to_string (getpid()).c_str(), 1);
}

AvahiServices::~AvahiServices() { down(); }

bool AvahiServices::up() { return runScript ("services-up.sh", dir) == 0; }

void AvahiServices::down() { runScript ("services-down.sh", dir); }

// Returns -1 when the pid file is missing or unreadable, holds a value of zero or less, or names a
// process that kill with signal 0 cannot reach.
pid_t AvahiServices::daemonPid() const
{
    std::ifstream file (dir + "/avahi.pid");
    pid_t pid = -1;
    if (! (file >> pid) || pid <= 0 || kill (pid, 0) != 0)
        return -1;
    return pid;
}

// pid stays -1 unless SIGSTOP was actually delivered, so the destructor only sends SIGCONT to a
// process this object stopped.
FrozenDaemon::FrozenDaemon (const AvahiServices& services)
{
    const pid_t daemon = services.daemonPid();
    if (daemon > 0 && kill (daemon, SIGSTOP) == 0)
        pid = daemon;
}

FrozenDaemon::~FrozenDaemon()
{
    if (pid > 0)
        kill (pid, SIGCONT);
}

std::string uniqueName (const std::string& what) { return "Vodede " + what + " " + std::to_string (getpid()); }

std::optional<corvane::vodede::DiscoveredRig> findRig (const std::vector<corvane::vodede::DiscoveredRig>& rigs,
                                                       const std::string& name)
{
    // The name is read as UTF-8 so that non-ASCII names match the strings discovery produces. The
    // comparison is exact, and the first match wins.
    const juce::String key (juce::CharPointer_UTF8 (name.c_str()));
    for (const auto& r : rigs)
        if (r.name == key)
            return r;
    return {};
}

std::optional<corvane::vodede::DiscoveredRig>
waitForRig (const std::function<std::vector<corvane::vodede::DiscoveredRig>()>& list, const std::string& name)
{
    // The result of pumpUntil is not used; the list is read once more, so a timeout simply yields
    // an empty optional.
    pumpUntil ([&] { return findRig (list(), name).has_value(); }, discoveryTimeoutMs);
    return findRig (list(), name);
}

void DiscoveryFixture::SetUp()
{
    // Without root the test is skipped rather than failed, and the services are never started.
    if (::geteuid() != 0)
        GTEST_SKIP() << "avahi-daemon runs only as root: run the discovery tests as root";
    ASSERT_TRUE (services.up()) << "could not start the bus and avahi-daemon";
}

void DiscoveryFixture::TearDown()
{
    // Waits at most 60 s for every background job to end before the services are destroyed.
    EXPECT_TRUE (corvane::VodedeBackgroundJobs::waitForAll (60000)) << "a discovery run did not end";
}

double millisecondsOf (const std::function<void()>& f)
{
    const auto before = std::chrono::steady_clock::now();
    f();
    // A steady clock is used so that changes to the wall clock do not distort the measurement.
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - before).count();
}
} // namespace vodedetest
