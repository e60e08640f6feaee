#pragma once

namespace vodederig
{
// Pieces of the rig (local writer, UDP server, DNS-SD registrar) each live in their own files.
} // namespace vodederig
