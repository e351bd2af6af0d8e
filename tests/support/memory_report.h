#pragma once
// In the checked (AddressSanitizer) build every test program runs under a memory ceiling
// (hard_rss_limit_mb in ASAN_OPTIONS, see cmake/TavrinTesting.cmake): a program that grows past
// it is stopped with a report. AddressSanitizer's own report lists only the memory map; this
// adds where the live heap was allocated, its biggest allocation stacks first. Elsewhere it
// does nothing.

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIN_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_TEST_ASAN 1
#endif

#ifdef TAVRIN_TEST_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace tavrin::test {

// Once, at the start of main().
inline void installMemoryReport() {
#ifdef TAVRIN_TEST_ASAN
  // Runs as the sanitizer ends the process (the ceiling reached, or any other report).
  __sanitizer_set_death_callback([] { __sanitizer_print_memory_profile(90, 20); });
#endif
}

}  // namespace tavrin::test
