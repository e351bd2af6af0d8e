#include "app/settings_migration.h"

#include "platform/settings_store.h"

namespace tavrin::settings_migration {

void copyOnce(const std::string& from, const std::string& to,
              const std::filesystem::path& folder) {
  SettingsStore target(to, folder);
  // Only a stored Boolean true counts; a text or number under the flag does not.
  if (target.getBool(kCompletedFlag) == true) return;
  const SettingsStore source(from, folder);
  // Keys are written one by one and the flag last: an interrupted run leaves no flag, and the
  // next start completes the copy without touching keys already present.
  for (const auto& [key, value] : source.all()) {
    if (key == kCompletedFlag || target.contains(key)) continue;
    target.set(key, value);
  }
  target.set(kCompletedFlag, true);
}

}  // namespace tavrin::settings_migration
