#pragma once
// An in-memory clipboard for unit tests. `contents` is what it holds, in its order; another
// application's copy is `copyFromOtherApp`. Every write moves the change count at once, unless
// `lateNotifications` is set: then the count of our own writes moves only when the test calls
// `deliverNotifications()` (as a change notification that arrives after the write returned).
// `contentReads` counts the reads of types and bytes.

#include <algorithm>

#include "platform/pasteboard.h"

namespace tavrin {

class FakePasteboard : public Pasteboard {
 public:
  Contents contents;
  bool lateNotifications = false;
  int contentReads = 0;

  void copyFromOtherApp(Contents copied) {
    contents = std::move(copied);
    ++count_;
  }
  void deliverNotifications() {
    count_ += pending_;
    pending_ = 0;
  }

  Contents save() override { return contents; }
  void putMarkedText(const std::string& text) override {
    written({{kPlainTextType, text},
             {kTransientType, ""},
             {kConcealedType, ""},
             {kPasswordManagerHintType, kPasswordManagerHintValue}});
  }
  void restore(const Contents& saved) override { written(saved); }

  uint64_t changeCount() override { return count_; }
  std::vector<std::string> types() override {
    ++contentReads;
    std::vector<std::string> names;
    for (const auto& entry : contents) names.push_back(entry.type);
    return names;
  }
  std::optional<std::string> data(const std::string& type) override {
    ++contentReads;
    const auto it = std::find_if(contents.begin(), contents.end(),
                                 [&](const Entry& e) { return e.type == type; });
    if (it == contents.end()) return std::nullopt;
    return it->data;
  }
  std::optional<std::string> text() override { return data(kPlainTextType); }
  void putText(const std::string& text) override { written({{kPlainTextType, text}}); }
  void putPng(const std::string& png) override { written({{kPngType, png}}); }

 private:
  void written(Contents now) {
    contents = std::move(now);
    if (lateNotifications) {
      ++pending_;
    } else {
      ++count_;
    }
  }

  uint64_t count_ = 0;
  uint64_t pending_ = 0;
};

}  // namespace tavrin
