#include <cstdio>

#include "RigCommands.h"

namespace vodederig
{
int runUdpCommand (int, char**)
{
    std::fprintf (stderr, "vodede-rig: the udp half is not built yet\n");
    return 2;
}
} // namespace vodederig
