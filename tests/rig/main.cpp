#include <cstdio>

int main (int argc, char** argv)
{
    (void) argc;
    (void) argv;
    std::puts ("usage: vodede-rig ...");
    return 0;
}
