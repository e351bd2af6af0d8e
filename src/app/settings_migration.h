#pragma once
// The one-time copy of the user's settings from the application's previous settings domain
// ("dev.korvel.host") into the current one ("com.tavrinremote.host"). Keys the current domain
// already holds keep their values; afterwards the current domain holds the Boolean flag
// "tavrinBundleIDMigrationCompleted" = true, and a true flag stops every later run. A flag of
// another type, or false, does not. The source domain is never changed.
//
// Runs once on the main thread before the application model reads its settings.

#include <filesystem>
#include <string>

namespace tavrin::settings_migration {

inline constexpr const char* kPreviousDomain = "dev.korvel.host";
inline constexpr const char* kCurrentDomain = "com.tavrinremote.host";
inline constexpr const char* kCompletedFlag = "tavrinBundleIDMigrationCompleted";

// `folder`: where the domains' files are (default: the settings folder).
void copyOnce(const std::string& from, const std::string& to,
              const std::filesystem::path& folder = {});

}  // namespace tavrin::settings_migration
