// Reduces arbitrary names a device may offer to the names files are saved under, and checks what
// a saved name may never be: empty, a path, a hidden or special entry, or too long for the file
// system.
#include <cstddef>
#include <cstdint>
#include <string>

#include "features/file_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string offered(reinterpret_cast<const char*>(data), size);
  const std::string name = tavrin::file_store::safeName(offered);
  const bool unsafe = name.empty() || name.size() > 240 || name.front() == '.' ||
                      name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos;
  if (unsafe) __builtin_trap();
  return 0;
}
