// Reads arbitrary bytes as the stored files the host reads at start: the paired-device
// registry (devices.json) and a settings domain (<domain>.json). The first byte picks which.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/settings_store.h"
#include "transport/device_store.h"

using namespace tavrin;

namespace {

// A folder of the run's own, removed when the run ends (a run that crashes leaves it to
// run_fuzzer.sh, which gives the target a temporary folder of its own).
const std::filesystem::path& folder() {
  static const std::filesystem::path made = [] {
    std::string name = (std::filesystem::temp_directory_path() / "tavrin-fuzz-XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr) std::abort();
    return std::filesystem::path(name);
  }();
  static const bool removedAtExit = [] {
    return std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    }) == 0;
  }();
  (void)removedAtExit;
  return made;
}

void write(const std::filesystem::path& file, const uint8_t* data, size_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder(), ignored))
    std::filesystem::remove_all(entry.path(), ignored);
  if (data[0] & 1) {
    write(folder() / "devices.json", data + 1, size - 1);
    DeviceStore store(folder());
    for (const PairedDevice& device : store.all()) (void)store.find(device.id);
  } else {
    write(folder() / "fuzz.domain.json", data + 1, size - 1);
    SettingsStore store("fuzz.domain", folder());
    for (const auto& [key, value] : store.all()) {
      (void)store.getInt(key);
      (void)store.getDouble(key);
      (void)store.getBytes(key);
    }
  }
  return 0;
}
