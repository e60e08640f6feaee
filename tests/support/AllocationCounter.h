#pragma once

// Counts the allocations made on the calling thread between startCounting and stopCounting,
// C and C++ alike, in the whole process: linking support/AllocationCounter.cpp replaces the
// program's allocator (or, under a sanitizer, hooks the sanitizer's). A bundle loaded into the
// process is counted too, as it allocates through the same shared C++ runtime.
namespace vodedetest
{
void startCounting();
// The allocations since startCounting.
long stopCounting();
} // namespace vodedetest
