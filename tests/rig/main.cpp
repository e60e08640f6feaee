// vodede-rig: a stand-in for the rig application, for tests and the README's demo.
//   vodede-rig local  [options]   write the advertisement file and shared-memory rings
//   vodede-rig udp    [options]   serve the rig's end of the UDP protocol
//   vodede-rig dnssd  [options]   register the rig's DNS-SD service
// Each half lives in its own file and defines its entry point; run one with --help for its options.
#include <cstdio>
#include <cstring>

#include "RigCommands.h"

int main (int argc, char** argv)
{
    struct Command
    {
        const char* name;
        int (*run) (int, char**);
    };
    const Command commands[] = {
        { "local", vodederig::runLocalCommand },
        { "udp", vodederig::runUdpCommand },
        { "dnssd", vodederig::runDnssdCommand },
    };

    if (argc >= 2)
        for (const auto& c : commands)
            if (std::strcmp (argv[1], c.name) == 0)
                return c.run (argc - 1, argv + 1);

    std::fprintf (stderr, "usage: vodede-rig local|udp|dnssd [options]   (--help for each)\n");
    return 2;
}
