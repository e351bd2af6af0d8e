// tavrin-test-locker: the tests' lock screen as a program of its own (see test_locker.h).
// Reads the password from the first line of standard input (never from the command line),
// locks, and prints one line per event: "locked", "wrong" for each wrong password, "unlocked"
// (then exits). Exits with 1 when it cannot lock.
#include <iostream>
#include <string>

#include "test_locker.h"

int main() {
  std::string password;
  std::getline(std::cin, password);
  tavrin::test::TestLocker locker(password);
  password.assign(password.size(), '\0');
  if (!locker.lock()) return 1;
  std::cout << "locked" << std::endl;
  int reported = 0;
  while (!locker.waitUnlocked(std::chrono::milliseconds(50))) {
    for (; reported < locker.wrongAttempts(); ++reported) std::cout << "wrong" << std::endl;
  }
  for (; reported < locker.wrongAttempts(); ++reported) std::cout << "wrong" << std::endl;
  std::cout << "unlocked" << std::endl;
  return 0;
}
