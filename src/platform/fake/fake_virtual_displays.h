#pragma once
// Virtual display doubles. FakeVirtualDisplayBackend keeps the display's modes and the mode it
// shows; a test makes creation fail (`failCreate`), makes selections fail for a number of tries
// (`selectFailures`) or makes the display show another size than asked (`sticksAs`).
// FakeDisplayMirroring records each mirror call and answers with `result`.

#include <map>
#include <optional>
#include <vector>

#include "platform/virtual_displays.h"

namespace tavrin {

class FakeVirtualDisplayBackend final : public VirtualDisplayBackend {
 public:
  PointSize max{16384, 16384};
  bool failCreate = false;
  int selectFailures = 0;
  std::optional<PointSize> sticksAs;
  uint32_t nextID = 901;

  std::optional<uint32_t> id;
  VirtualDisplayIdentity identity;
  std::vector<PointSize> modes;
  std::optional<PointSize> current;
  int creates = 0, removes = 0, selects = 0;

  PointSize maxSize() override { return max; }
  std::optional<uint32_t> create(const VirtualDisplayIdentity& who, PointSize first) override {
    ++creates;
    if (failCreate) return std::nullopt;
    identity = who;
    id = nextID++;
    modes = {first};
    current = first;
    return id;
  }
  bool addModes(const std::vector<PointSize>& more) override {
    if (!id) return false;
    for (const auto& m : more)
      if (!hasMode(m)) modes.push_back(m);
    return true;
  }
  bool hasMode(PointSize size) override {
    for (const auto& m : modes)
      if (m == size) return true;
    return false;
  }
  int select(PointSize size) override {
    ++selects;
    if (selectFailures > 0) {
      --selectFailures;
      return 8;  // BadMatch
    }
    current = sticksAs.value_or(size);
    return 0;
  }
  std::optional<PointSize> currentSize() override { return id ? current : std::nullopt; }
  void remove() override {
    if (!id) return;
    ++removes;
    id.reset();
    modes.clear();
    current.reset();
  }
};

class FakeDisplayMirroring final : public DisplayMirroring {
 public:
  std::vector<uint32_t> active;
  std::optional<int> result = 0;
  struct Call {
    std::vector<uint32_t> targets;
    uint32_t source;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;

  std::vector<uint32_t> activeDisplays() override { return active; }
  std::optional<int> mirror(const std::vector<uint32_t>& targets, uint32_t source) override {
    calls.push_back({targets, source});
    return result;
  }
};

}  // namespace tavrin
