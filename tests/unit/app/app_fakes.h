/*
 * Stands in for the model's outside services with objects that keep what they were told in public
 * members. Tests set flags or failure texts beforehand to steer the answers, run the model, then
 * read the recorded values. Nothing here locks, so calls and checks must not overlap across
 * threads.
 */
#pragma once
// Fakes for the application model's tests: recording notifier, keep-awake, login item and
// permission objects (the main runner the test drains by hand is ManualTaskRunner).

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/host_model.h"
#include "app/notices.h"
#include "app/settings.h"
#include "platform/fake/manual_runner.h"
#include "platform/serial_queue.h"
#include "session/session_manager.h"

namespace tavrin::test {

class RecordingNotifier final : public Notifier {
 public:
  void post(const std::string& title, const std::string& body) override {
    posted.emplace_back(title, body);
  }
  void requestPermission() override { ++permissionRequests; }
  std::vector<std::pair<std::string, std::string>> posted;
  int permissionRequests = 0;
};

// Ids count up from 1, so each acquire gets its own and a test can match `released` against them.
class CountingKeepAwake final : public KeepAwakeInhibitor {
 public:
  uint32_t acquire(const std::string& reason) override {
    reasons.push_back(reason);
    return ++acquired;
  }
  void release(uint32_t id) override { released.push_back(id); }
  uint32_t acquired = 0;
  std::vector<std::string> reasons;
  std::vector<uint32_t> released;
};

class FakeLoginItem final : public LoginItem {
 public:
  int status() const override { return enabled ? kEnabled : kNotRegistered; }
  void registerItem() override {
    // A non-empty `failure` throws before `enabled` changes, so status() still reports the earlier
    // state.
    if (!failure.empty()) throw std::runtime_error(failure);
    enabled = true;
  }
  void unregisterItem() override { enabled = false; }
  bool enabled = false;
  std::string failure;
};

// Both permissions are granted unless a test clears a flag.
class FixedPermissions final : public Permissions {
 public:
  bool screenRecording() override { return screen; }
  bool accessibility() override { return input; }
  bool screen = true;
  bool input = true;
};

// Records what the model asks of the features that plug in later.
class RecordingFeatures final : public AppFeatures {
 public:
  // All features log to the same list, so a test can check their order as well as their arguments.
  void restoreHostAudioIfLeft() override { calls.push_back("restore audio"); }
  void setHostAudioMuted(bool muted) override {
    calls.push_back(std::string("mute ") + (muted ? "on" : "off"));
  }
  void hookFileTransfers(SessionManager&, FileReports r) override {
    calls.push_back("hook files");
    // Kept so a test can play the transfer manager by calling these callbacks itself.
    reports = std::move(r);
  }
  // Just the accept check is kept; the unnamed delivery callback is discarded, so no drop can be
  // delivered through this fake.
  void installDropTarget(std::function<bool()> accept, std::function<void(const Files&)>) override {
    calls.push_back("drop target");
    canAccept = std::move(accept);
  }
  void sendFiles(SessionManager&, const Files& files) override {
    // Logs the number of files and not their paths: two files give "send 2".
    calls.push_back("send " + std::to_string(files.size()));
  }
  void turnOffShield(SessionManager&) override { calls.push_back("shield off"); }
  void setMeasurementMode(SessionManager&, bool on) override {
    calls.push_back(std::string("measure ") + (on ? "on" : "off"));
  }
  std::vector<std::string> calls;
  FileReports reports;
  std::function<bool()> canAccept;
};

// A listener that accepts nothing (or fails to start).
class IdleListener final : public ChannelListener {
 public:
  explicit IdleListener(std::string failure = {}) : failure_(std::move(failure)) {}
  void start(SerialQueue&, uint16_t, AcceptHandler) override {
    // The failure surfaces from start(), not from construction; with an empty text start() returns
    // and the accept handler is never called.
    if (!failure_.empty()) throw std::runtime_error(failure_);
  }

 private:
  std::string failure_;
};

}  // namespace tavrin::test
