#pragma once

#include <netdb.h>

namespace corvane
{
// The system's address lookup (getaddrinfo), the one call through which the network client
// reaches a resolver. It has a translation unit of its own so that the fuzz targets, which must
// never reach a name server or a daemon, can link a stand-in in its place.
int vodedeGetAddrInfo (const char* host, const char* service, const addrinfo* hints, addrinfo** results);
} // namespace corvane
