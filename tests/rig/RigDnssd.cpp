#include <cstdio>

#include "RigCommands.h"

namespace vodederig
{
int runDnssdCommand (int, char**)
{
    std::fprintf (stderr, "vodede-rig: the dnssd half is not built yet\n");
    return 2;
}
} // namespace vodederig
