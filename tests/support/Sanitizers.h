#pragma once

// VODEDE_SANITIZED is 1 in builds under AddressSanitizer or ThreadSanitizer. Such builds run
// several times slower and unevenly, so wall-clock figures from them mean nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
 #define VODEDE_SANITIZED 1
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  #define VODEDE_SANITIZED 1
 #endif
#endif
#ifndef VODEDE_SANITIZED
 #define VODEDE_SANITIZED 0
#endif
