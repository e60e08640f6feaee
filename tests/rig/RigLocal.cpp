#include <cstdio>

#include "RigCommands.h"

namespace vodederig
{
int runLocalCommand (int, char**)
{
    std::fprintf (stderr, "vodede-rig: the local half is not built yet\n");
    return 2;
}
} // namespace vodederig
