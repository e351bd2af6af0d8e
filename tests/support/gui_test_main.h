#pragma once
// The main of a test program that needs a Qt GUI thread: the QGuiApplication runs on the main
// thread (the clipboard lives there) and the tests on a second thread, as the host's queues do;
// the application quits once the tests are done.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QtCore/QMetaObject>
#include <QtGui/QGuiApplication>
#include <thread>

#include "support/temp_home.h"

namespace tavrin::test {

inline int runTestsBesideGui(int argc, char** argv) {
  installTemporaryHome();
  testing::InitGoogleMock(&argc, argv);
  QGuiApplication app(argc, argv);
  int result = 1;
  std::thread tests([&] {
    result = RUN_ALL_TESTS();
    QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
  });
  app.exec();
  tests.join();
  return result;
}

}  // namespace tavrin::test
