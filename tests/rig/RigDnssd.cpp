// vodede-rig dnssd: registers a rig's DNS-SD service with its TXT record, keeps it registered until
// its time is up or SIGINT/SIGTERM arrives, then withdraws it.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "RigCommands.h"
#include "RigHostAddress.h"
#include "RigRegistrar.h"
#include "net/VodedeMdnsTxt.h"

namespace vodederig
{
namespace
{
// Set only by onStopSignal and read by the main loop between polls; sig_atomic_t keeps the
// handler's store a single write.
volatile std::sig_atomic_t stopRequested = 0;

void onStopSignal (int) { stopRequested = 1; }

// Printed to stderr for --help, for an unknown option, for an option whose value is missing, and
// for --host without --address or the reverse.
void printUsage()
{
    std::fprintf (stderr, "usage: vodede-rig dnssd [options]\n"
                          "  --name NAME            instance name, UTF-8 (default \"Vodede Rig <pid>\")\n"
                          "  --port N               advertised port (default 8713)\n"
                          "  --channels N           \"ch\" (default 2)\n"
                          "  --rate N               \"rate\" (default 48000)\n"
                          "  --auth                 \"auth\" 1: subscribers need a password\n"
                          "  --stream ID[:NAME]     a stream, in order; repeat for more (default none)\n"
                          "  --seconds S            run time (default: until SIGINT/SIGTERM)\n"
                          "  --then-stream ID[:NAME]  a stream of the TXT record that replaces the first one\n"
                          "  --update-after S       when to replace it, in seconds after registering\n"
                          "  --host NAME            host name the instance resolves to, such as studio.local,\n"
                          "                         published with --address (default: the machine's own)\n"
                          "  --address A            the IPv4 address of --host, such as the UDP rig's\n"
                          "Prints \"registered NAME\" once the daemon has established the instance.\n");
}

// Splits "ID[:NAME]": the id is the leading decimal digits read by strtoul, and the name is
// everything after the first colon, taken as UTF-8. "3:Main:L" gives id 3 and name "Main:L";
// without a colon the name keeps its default.
corvane::VodedeMdnsStream parseStream (const char* text)
{
    corvane::VodedeMdnsStream s;
    const char* colon = std::strchr (text, ':');
    s.id = static_cast<uint32_t> (std::strtoul (text, nullptr, 10));
    if (colon != nullptr)
        s.name = juce::String (juce::CharPointer_UTF8 (colon + 1));
    return s;
}
} // namespace

int runDnssdCommand (int argc, char** argv)
{
    // The pid gives each running process its own default instance name.
    std::string name = "Vodede Rig " + std::to_string (getpid());
    std::string host, address;
    int port = 8713, channels = 2, rate = 48000;
    bool auth = false;
    double seconds = -1.0, updateAfter = -1.0;
    std::vector<corvane::VodedeMdnsStream> streams, laterStreams;

    // Options that take a value match only when another argument follows; otherwise they fall to
    // the usage branch and exit 2. A repeated option overwrites the earlier one, except --stream
    // and --then-stream, which append in order.
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help")
        {
            printUsage();
            return 0;
        }
        if (arg == "--auth")
            auth = true;
        else if (arg == "--name" && hasValue)
            name = argv[++i];
        else if (arg == "--port" && hasValue)
            port = std::atoi (argv[++i]);
        else if (arg == "--channels" && hasValue)
            channels = std::atoi (argv[++i]);
        else if (arg == "--rate" && hasValue)
            rate = std::atoi (argv[++i]);
        else if (arg == "--stream" && hasValue)
            streams.push_back (parseStream (argv[++i]));
        else if (arg == "--then-stream" && hasValue)
            laterStreams.push_back (parseStream (argv[++i]));
        else if (arg == "--seconds" && hasValue)
            seconds = std::atof (argv[++i]);
        else if (arg == "--update-after" && hasValue)
            updateAfter = std::atof (argv[++i]);
        else if (arg == "--host" && hasValue)
            host = argv[++i];
        else if (arg == "--address" && hasValue)
            address = argv[++i];
        else
        {
            printUsage();
            return 2;
        }
    }

    // Value-initialised, so sa_flags is 0; the handler only sets stopRequested, which the loop
    // below checks after each poll.
    struct sigaction action
    {
    };
    action.sa_handler = onStopSignal;
    sigemptyset (&action.sa_mask);
    sigaction (SIGINT, &action, nullptr);
    sigaction (SIGTERM, &action, nullptr);

    // --host and --address go together: giving just one prints usage and exits 2.
    if (host.empty() != address.empty())
    {
        printUsage();
        return 2;
    }
    // Declared before registrar, so it is destroyed after it and the host name stays published as
    // long as the registration.
    RigHostAddress hostAddress;
    if (! host.empty() && ! hostAddress.publish (host, address))
    {
        std::fprintf (stderr, "vodede-rig dnssd: could not publish %s as %s\n", host.c_str(), address.c_str());
        return 1;
    }

    RigRegistrar registrar;
    const auto err =
        registrar.registerRig (name, port, corvane::buildVodedeMdnsTxt (channels, rate, auth, streams), 15000, host);
    if (err != kDNSServiceErr_NoError)
    {
        std::fprintf (stderr, "vodede-rig dnssd: registration of \"%s\" failed (%d)\n", name.c_str(), err);
        return 1;
    }
    // Flushed at once because stdout is fully buffered when it is a pipe, and a caller may be
    // waiting for this line.
    std::printf ("registered %s\n", name.c_str());
    std::fflush (stdout);

    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double> (Clock::now() - started).count(); };
    bool updated = false;

    // A negative seconds runs until a signal; --seconds 0 skips the loop and withdraws at once;
    // --seconds 5 keeps polling until five seconds of steady-clock time have passed.
    while (stopRequested == 0 && (seconds < 0 || elapsed() < seconds))
    {
        if (! registrar.poll (100))
        {
            std::fprintf (stderr, "vodede-rig dnssd: the registration of \"%s\" was lost\n", name.c_str());
            return 1;
        }
        // The update is tried once only: updated is set before the call, so a failed update is
        // reported but not retried. With --update-after 0 it happens after the first poll that
        // returns true.
        if (! updated && updateAfter >= 0 && elapsed() >= updateAfter)
        {
            updated = true;
            if (! registrar.updateTxt (corvane::buildVodedeMdnsTxt (channels, rate, auth, laterStreams)))
                std::fprintf (stderr, "vodede-rig dnssd: the TXT update failed\n");
            else
                std::printf ("updated %s\n", name.c_str());
            std::fflush (stdout);
        }
    }

    // Reached only when the loop ends by signal or by time; the error returns above skip this
    // call.
    registrar.withdraw();
    return 0;
}
} // namespace vodederig
