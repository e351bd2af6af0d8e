#pragma once
// Keeps this computer's own speakers silent while a stream carries its sound to the device.
// Muting takes the user's output (the default sink): its mute is set, or, where it has no
// mute, its volumes go to 0; the state before is written to the settings ("hostAudioSaved")
// before anything changes, so a run that ends while muting can be undone at the next start.
// While muting is on, a change of the default output puts the old output back and mutes the
// new one; an output that could not be muted is tried again only when the user chooses
// another one or muting is asked for again. Since a muted output's monitor is silent, the stream's capture is first routed to
// a private sink that still carries the sound (AudioSystem::keepCaptureBeforeMute); without
// that route nothing is muted.
//
// Stored form of "hostAudioSaved" (bytes holding a JSON object): "device" (the sink's index,
// required), "name" (the sink's name; indexes change when the sound server restarts),
// "muted" (0 or 1) or "volumes" (element number and volume alternating: [1, 0.5, 2, 0.5]).
//
// Threads: every call on the main runner given at construction; the default-output watch
// posts there. Held by shared_ptr (the watch holds it weakly).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_system.h"
#include "platform/serial_queue.h"
#include "platform/settings_store.h"

namespace tavrin {

class HostAudioMute : public std::enable_shared_from_this<HostAudioMute> {
 public:
  struct Saved {
    uint32_t device = 0;
    std::string name;  // empty in a record without one
    std::optional<uint32_t> muted;
    std::optional<std::map<uint32_t, float>> volumes;
    bool operator==(const Saved&) const = default;
  };

  static constexpr const char* kSavedKey = "hostAudioSaved";
  static constexpr const char* kOldKey = "hostAudioMutedByApp";

  HostAudioMute(std::shared_ptr<AudioSystem> audio, TaskRunner& main);
  // Stops the watch; leaves the output as it is (set(false) puts it back).
  ~HostAudioMute();

  // The settings the saved state goes to; set once at start-up, before any other call.
  // Without settings the state is kept in memory only.
  void useSettings(SettingsStore* settings) { settings_ = settings; }

  // On: watch the default output and mute it. Off: stop watching and put the saved state back
  // (kept, in memory and in the settings, when the sound server did not take it).
  void set(bool on);
  // At start-up: takes down a capture route and puts back an output state an earlier run left.
  void restoreIfLeft();

  static std::string encode(const Saved& saved);
  // None when the text is not such an object or has no "device".
  static std::optional<Saved> decode(const std::string& text);

 private:
  void outputChanged();
  void muteCurrentOutput();
  void muteWithVolumes(const AudioSink& output);
  // Takes the route down and waits for another output before trying again.
  void giveUp(const AudioSink& output);
  void remember(const Saved& saved);
  void forget();
  // Puts the saved state back; false when the sound server did not take it (no answer, or a
  // change failed): the record is then kept, for the next attempt or the next start.
  bool restore(const Saved& saved);
  std::optional<AudioSink> findSaved(const Saved& saved);

  std::shared_ptr<AudioSystem> audio_;
  TaskRunner& main_;
  SettingsStore* settings_ = nullptr;
  bool enabled_ = false;
  bool listening_ = false;
  std::optional<Saved> saved_;
  std::optional<std::string> failedOutput_;  // the output muting failed on
};

}  // namespace tavrin
