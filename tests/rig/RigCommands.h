#pragma once

namespace vodederig
{
// Entry points of the rig command's halves; argv[0] is the half's name. Each returns the exit
// status and runs until its time is up or SIGINT/SIGTERM arrives.
int runLocalCommand (int argc, char** argv);
int runUdpCommand (int argc, char** argv);
int runDnssdCommand (int argc, char** argv);
} // namespace vodederig
