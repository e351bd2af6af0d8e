#pragma once
// Runs a test under a locale that writes decimal commas ("3,33"), as a desktop session under
// German or French settings does once the Qt application has applied them. The locale is
// compiled from the system's locale sources into the test's temporary home on first use (the
// machine need not have it installed).

namespace tavrin::test {

class DecimalCommaLocale {
 public:
  // Switches every category of the C locale; fails the current test when it cannot.
  DecimalCommaLocale();
  // Back to the "C" locale.
  ~DecimalCommaLocale();
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;
};

}  // namespace tavrin::test
