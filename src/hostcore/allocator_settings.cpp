/*
 * Pins glibc's mmap threshold once per process; setting it by hand also turns off its automatic
 * growth.
 */
#include "hostcore/allocator_settings.h"

#include <malloc.h>

#include <mutex>

namespace tavrin {

namespace {
constexpr int kOwnMappingFromBytes = 128 * 1024;
}  // namespace

void useStreamingAllocatorSettings() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, kOwnMappingFromBytes); });
}

}  // namespace tavrin
