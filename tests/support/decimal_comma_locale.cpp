/*
 * Switches the whole process, every thread included, to a German locale while an object lives. The
 * temporary home must be installed first, since the locale is built inside it.
 */
#include "support/decimal_comma_locale.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/temp_home.h"

namespace tavrin::test {
namespace {

constexpr const char* kName = "de_DE.UTF-8";

// LOCPATH names where setlocale looks first; the locale is built there once per program.
bool buildOnce() {
  // A static local, so a failed build is remembered too and not tried again.
  static const bool built = [] {
    const auto dir = temporaryHome() / "locales";
    const std::string command = "localedef -i de_DE -f UTF-8 '" + (dir / kName).string() + "' 2>/dev/null";
    std::filesystem::create_directories(dir);
    // localedef can exit non-zero for mere warnings after writing its output, so an existing
    // result counts as built.
    if (std::system(command.c_str()) != 0 && !std::filesystem::exists(dir / kName)) return false;
    setenv("LOCPATH", dir.c_str(), 1);
    return true;
  }();
  return built;
}

}  // namespace

DecimalCommaLocale::DecimalCommaLocale() {
  const bool switched = buildOnce() && std::setlocale(LC_ALL, kName) != nullptr;
  EXPECT_TRUE(switched) << "cannot build or select " << kName << " (package locales)";
  // Checks the effect itself, as a successful setlocale does not prove the comma.
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  EXPECT_STREQ(probe, "1,5") << "the locale should write decimal commas";
}

DecimalCommaLocale::~DecimalCommaLocale() { std::setlocale(LC_ALL, "C"); }

}  // namespace tavrin::test
