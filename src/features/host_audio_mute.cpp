/*
 * Silences the default output while remembering the state it had, and puts that state back later.
 * set() and the watch on the default output both lead to muteCurrentOutput(), which sets up the
 * capture route, records the old state with remember() and only then changes the sink. restore()
 * is the way back, used when muting ends, when the default output moves on, and by restoreIfLeft()
 * for a record found in the settings. saved_ marks an output as handled, while failedOutput_ holds
 * back new attempts on one that could not be muted.
 */
#include "features/host_audio_mute.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "hostcore/log.h"

namespace tavrin {

using nlohmann::json;

HostAudioMute::HostAudioMute(std::shared_ptr<AudioSystem> audio, TaskRunner& main)
    : audio_(std::move(audio)), main_(main) {}

HostAudioMute::~HostAudioMute() {
  // An empty callback ends the watch. The stored record is left alone, so restoreIfLeft() can
  // still use it at the next start.
  if (listening_) audio_->watchDefaultSink({});
}

void HostAudioMute::set(bool on) {
  enabled_ = on;
  failedOutput_.reset();  // a new request tries again
  if (on) {
    if (!listening_) {
      // The callback holds the object weakly, so the watch does not keep it alive and a task that
      // runs after its end does nothing. The runner is held by plain pointer and has to outlive
      // the watch.
      std::weak_ptr<HostAudioMute> weak = weak_from_this();
      TaskRunner* main = &main_;
      const AudioResult r = audio_->watchDefaultSink([weak, main] {
        main->post([weak] {
          if (auto self = weak.lock()) self->outputChanged();
        });
      });
      // If watching fails, the current output is still muted below, and the next set(true) tries
      // to watch again.
      listening_ = r.ok;
      if (!r) Log::warn("host audio: cannot watch default output (" + r.error + ")");
    }
    muteCurrentOutput();
    return;
  }
  if (listening_) {
    const AudioResult r = audio_->watchDefaultSink({});
    if (r) listening_ = false;
    else Log::warn("host audio: cannot unwatch default output (" + r.error + ")");
  }
  // The record goes only after a successful restore, so another set(false) can try again.
  if (saved_ && restore(*saved_)) forget();
}

void HostAudioMute::outputChanged() {
  if (!enabled_) return;
  // Taking a failed route down resets the default output, which reads as a change; only
  // another output is worth a new attempt.
  if (failedOutput_) {
    const auto output = audio_->defaultSink();
    if (!output || output->name == *failedOutput_) return;
    failedOutput_.reset();
  }
  muteCurrentOutput();
}

void HostAudioMute::giveUp(const AudioSink& output) {
  audio_->endCaptureRoute();
  failedOutput_ = output.name;
}

void HostAudioMute::muteCurrentOutput() {
  const auto output = audio_->defaultSink();
  // Without this check a repeated call for the same output would record the muted state as the one
  // to put back. The index decides only when the record has no name.
  if (output && saved_ &&
      (saved_->name.empty() ? saved_->device == output->index : saved_->name == output->name))
    return;  // already handled
  // There is room for one record only, so the old output is put back before the new one's state
  // replaces it.
  if (saved_) {
    restore(*saved_);
    forget();
  }
  if (!output) return;

  // Without the route the device would hear the muted output's silence.
  if (const AudioResult route = audio_->keepCaptureBeforeMute(*output); !route) {
    Log::warn("host audio: cannot keep the stream's sound apart (" + route.error +
              "); the output stays as it is");
    giveUp(*output);  // also what a half-built route left
    return;
  }
  const auto muted = audio_->sinkMute(*output);
  if (!muted) {
    muteWithVolumes(*output);
    return;
  }
  // An output the user had already muted is recorded as 1, so putting it back leaves it muted; an
  // audible one is recorded as 0.
  remember(Saved{output->index, output->name, uint32_t(*muted ? 1 : 0), std::nullopt});
  if (const AudioResult r = audio_->setSinkMute(*output, true); !r) {
    Log::warn("host audio: set mute failed (" + r.error + ")");
    forget();
    giveUp(*output);
    return;
  }
  Log::info("host audio muted");
}

void HostAudioMute::muteWithVolumes(const AudioSink& output) {
  // With element 0 present, {0: 0.8, 1: 0.8, 2: 0.8} shrinks to {0: 0.8}, so one volume is
  // recorded and changed; without it each channel is handled by itself.
  auto volumes = audio_->sinkVolumes(output);
  // The whole output's volume, where there is one, stands for all its channels.
  if (auto whole = volumes.find(0); whole != volumes.end()) volumes = {*whole};
  if (volumes.empty()) {
    Log::info("host audio: this output can be neither muted nor turned down");
    giveUp(output);
    return;
  }
  remember(Saved{output.index, output.name, std::nullopt, volumes});
  // A channel that fails is only logged: the others are still turned down, and the record covers
  // them all.
  for (const auto& [element, volume] : volumes) {
    if (const AudioResult r = audio_->setSinkVolume(output, element, 0.0f); !r)
      Log::warn("host audio: set volume failed (" + r.error + ")");
  }
  Log::info("host audio turned down (" + std::to_string(volumes.size()) + " channel(s))");
}

void HostAudioMute::remember(const Saved& saved) {
  saved_ = saved;
  // When the write fails, the copy in memory still lets set(false) put the output back in this
  // run.
  if (settings_ && !settings_->set(kSavedKey, SettingsBytes{encode(saved)}))
    Log::warn("host audio: cannot write the saved output state");
}

void HostAudioMute::forget() {
  saved_.reset();
  if (settings_) settings_->remove(kSavedKey);
}

std::optional<AudioSink> HostAudioMute::findSaved(const Saved& saved) {
  return saved.name.empty() ? audio_->sinkByIndex(saved.device) : audio_->sinkByName(saved.name);
}

bool HostAudioMute::restore(const Saved& saved) {
  audio_->endCaptureRoute();
  const auto sink = findSaved(saved);
  if (!sink) {
    // A running sound server always has an output: with none, it did not answer.
    if (!audio_->defaultSink()) {
      Log::warn("host audio: no answer from the sound server; the output is put back later");
      return false;
    }
    // Counts as success, so that callers drop the record of an output that no longer exists
    // instead of retrying it.
    Log::info("host audio: output " + (saved.name.empty() ? std::to_string(saved.device) : saved.name) +
              " is gone, nothing to restore");
    return true;
  }
  // A failed change does not stop the remaining ones, but it turns the result false, which makes
  // set(false) and restoreIfLeft() keep the record.
  bool done = true;
  if (saved.muted) {
    if (const AudioResult r = audio_->setSinkMute(*sink, *saved.muted != 0); !r) {
      Log::warn("host audio: set mute failed (" + r.error + ")");
      done = false;
    } else {
      Log::info("host audio restored (muted=" + std::to_string(*saved.muted) + ")");
    }
  }
  if (saved.volumes) {
    for (const auto& [element, volume] : *saved.volumes) {
      if (const AudioResult r = audio_->setSinkVolume(*sink, element, volume); !r) {
        Log::warn("host audio: set volume failed (" + r.error + ")");
        done = false;
      }
    }
    Log::info("host audio volume restored");
  }
  return done;
}

void HostAudioMute::restoreIfLeft() {
  if (settings_) settings_->remove(kOldKey);
  // Comes before the settings check because a route can be left behind even where no state was
  // stored.
  if (audio_->endCaptureRoute()) Log::info("host audio: capture route of an earlier run taken down");
  if (!settings_) return;
  const auto data = settings_->getBytes(kSavedKey);
  if (!data) return;
  const auto saved = decode(*data);
  if (!saved) {
    Log::warn("host audio: saved output state unreadable, left in place");
    return;
  }
  if (!restore(*saved)) return;  // kept for the next start
  settings_->remove(kSavedKey);
  Log::info("host audio restored after previous run");
}

std::string HostAudioMute::encode(const Saved& saved) {
  json j = json::object();
  j["device"] = saved.device;
  if (!saved.name.empty()) j["name"] = saved.name;
  if (saved.muted) j["muted"] = *saved.muted;
  if (saved.volumes) {
    json list = json::array();
    for (const auto& [element, volume] : *saved.volumes) {
      list.push_back(element);
      // Widening a float to double is exact, so decode() gets the same float back.
      list.push_back(double(volume));
    }
    j["volumes"] = list;
  }
  return j.dump();
}

namespace {

// Takes only JSON integers from 0 to 4294967295: 1.0, "1", -1 and 4294967296 all give nullopt.
// Unsigned values are read as uint64_t first, since the largest ones do not fit int64_t.
std::optional<uint32_t> wholeNumber(const json& j) {
  if (!j.is_number_integer()) return std::nullopt;
  if (j.is_number_unsigned()) {
    const auto v = j.get<uint64_t>();
    if (v <= std::numeric_limits<uint32_t>::max()) return uint32_t(v);
    return std::nullopt;
  }
  const auto v = j.get<int64_t>();
  if (v >= 0 && v <= int64_t(std::numeric_limits<uint32_t>::max())) return uint32_t(v);
  return std::nullopt;
}

}  // namespace

std::optional<HostAudioMute::Saved> HostAudioMute::decode(const std::string& text) {
  // With exceptions turned off, malformed text yields a discarded value, which the is_object()
  // test then rejects.
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("device")) return std::nullopt;
  Saved saved;
  const auto device = wholeNumber(j["device"]);
  if (!device) return std::nullopt;
  saved.device = *device;
  if (j.contains("name")) {
    if (!j["name"].is_string()) return std::nullopt;
    saved.name = j["name"].get<std::string>();
  }
  if (j.contains("muted")) {
    const auto muted = wholeNumber(j["muted"]);
    if (!muted) return std::nullopt;
    saved.muted = *muted;
  }
  if (j.contains("volumes")) {
    const json& list = j["volumes"];
    // [1, 0.5, 2, 0.25] becomes {1: 0.5, 2: 0.25}. Refusing an odd length guarantees that list[i +
    // 1] exists in the loop.
    if (!list.is_array() || list.size() % 2 != 0) return std::nullopt;
    std::map<uint32_t, float> volumes;
    for (size_t i = 0; i < list.size(); i += 2) {
      const auto element = wholeNumber(list[i]);
      if (!element || !list[i + 1].is_number()) return std::nullopt;
      const double volume = list[i + 1].get<double>();
      if (!std::isfinite(volume) || volume < 0.0 || volume > 1.0) return std::nullopt;
      volumes[*element] = float(volume);
    }
    saved.volumes = std::move(volumes);
  }
  // A record with neither part has nothing to put back, so it counts as unreadable.
  if (!saved.muted && !saved.volumes) return std::nullopt;
  return saved;
}

}  // namespace tavrin
