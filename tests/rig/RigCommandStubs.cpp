// Placeholders for halves of the rig that are not built yet; each half's own file replaces its
// weak definition here.
#include <cstdio>

#include "RigCommands.h"

namespace vodederig
{
namespace
{
int notBuilt (const char* half)
{
    std::fprintf (stderr, "vodede-rig: the %s half is not built\n", half);
    return 2;
}
} // namespace

__attribute__ ((weak)) int runLocalCommand (int, char**) { return notBuilt ("local"); }
__attribute__ ((weak)) int runUdpCommand (int, char**) { return notBuilt ("udp"); }
__attribute__ ((weak)) int runDnssdCommand (int, char**) { return notBuilt ("dnssd"); }
} // namespace vodederig
