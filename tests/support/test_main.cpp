/*
 * Sets up the memory report and temporary home before GoogleMock parses arguments and tests run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/memory_report.h"
#include "support/temp_home.h"

int main(int argc, char** argv) {
  tavrin::test::installMemoryReport();
  tavrin::test::installTemporaryHome();
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
