#pragma once
// A TaskRunner for tests that runs posted work at once, on the posting thread: the test is the
// queue (for code whose posts the test does not need to hold back; ManualTaskRunner holds them).

#include <functional>

#include "platform/serial_queue.h"

namespace tavrin {

class InlineRunner final : public TaskRunner {
 public:
  void post(std::function<void()> work) override { work(); }
  bool isCurrent() const override { return true; }
};

}  // namespace tavrin
