/*
 * Builds key map and display list envelopes from the host's current state and hands them to the
 * sender, on request and again when a watch reports a change. A reported layout goes out only if
 * it differs from the last one noted; screen changes wait out a debounce and reuse the device kind
 * of the last display list. Without a sender, the envelopes are dropped.
 */
#include "session/session_screens.h"

#include "features/display_catalog.h"
#include "hostcore/log.h"
#include "protocol/text.h"

namespace tavrin {

std::string SessionScreenReporter::deviceLabel(int deviceKind) {
  switch (deviceKind) {
    case KVLHello::IPAD:
      return "iPad";
    case KVLHello::ANDROID_PHONE:
      return "Android";
    case KVLHello::MAC:
      return "Mac";
    case KVLHello::IPHONE:
      return "iPhone";
    // Every kind without a case of its own, unknown numbers included, gets this label.
    default:
      return "Fold7";
  }
}

KVLEnvelope SessionScreenReporter::keyMapEnvelope(const KeyLayoutInfo& info) {
  KVLEnvelope envelope;
  auto* map = envelope.mutable_key_map();
  map->set_source_id(protocol::validUtf8(info.sourceID));
  map->set_source_name(protocol::validUtf8(info.sourceName));
  map->set_jis(info.jis);
  for (const auto& label : info.labels) {
    auto* key = map->add_keys();
    key->set_key_code(label.keyCode);
    key->set_normal(protocol::validUtf8(label.normal));
    key->set_shift(protocol::validUtf8(label.shift));
  }
  return envelope;
}

void SessionScreenReporter::sendKeyMap(bool force) {
  if (!config_.keyboard) return;
  // Watch before reading: a change between the two is then reported, never lost.
  if (!keyLayoutObserver_ && config_.main != nullptr) {
    // The reporter owns the watch, so the callback holds it weakly rather than keeping its own
    // owner alive.
    std::weak_ptr<SessionScreenReporter> weak = weak_from_this();
    TaskRunner* main = config_.main;
    keyLayoutObserver_ = KeyLayout::observeChanges(
        *config_.keyboard, [main](std::function<void()> work) { main->post(std::move(work)); },
        [weak] {
          if (auto self = weak.lock()) self->sendKeyMap(false);
        });
  }
  auto info = KeyLayout::current(*config_.keyboard);
  if (!info) return;
  // An empty lastKeyLayout_ never equals a layout just read, so the first one is sent even without
  // `force`.
  if (!force && lastKeyLayout_ == info) return;
  lastKeyLayout_ = info;
  Log::info("keymap " + info->sourceID + " jis=" + (info->jis ? "true" : "false") +
            " keys=" + std::to_string(info->labels.size()));
  if (send_) send_(keyMapEnvelope(*info));
}

void SessionScreenReporter::sendDisplayList(int deviceKind) {
  lastDeviceKind_ = deviceKind;
  std::optional<uint32_t> excluded;
  if (config_.virtualDisplay) excluded = config_.virtualDisplay();
  const auto displays = config_.displays ? config_.displays() : std::vector<DisplayInfo>{};
  const auto items = DisplayCatalog::list(displays, excluded, deviceLabel(deviceKind));
  std::string line = "displays:";
  KVLEnvelope envelope;
  auto* list = envelope.mutable_display_list();
  for (const auto& item : items) {
    line += " " + item.name + "(" + std::to_string(item.id) + (item.main ? ",main" : "") + ")";
    auto* info = list->add_displays();
    info->set_uuid(item.uuid);
    // The cap keeps the conversion in range: 1512.7 becomes 1512, 5e9 becomes 4294967295.
    info->set_name(protocol::validUtf8(item.name));
    // Sizes are finite and non-negative in the catalogue; cut toward zero.
    info->set_width_pt(item.widthPt > 0 ? uint32_t(std::min(item.widthPt, 4294967295.0)) : 0);
    info->set_height_pt(item.heightPt > 0 ? uint32_t(std::min(item.heightPt, 4294967295.0)) : 0);
    info->set_builtin(item.builtin);
    info->set_main(item.main);
  }
  Log::info(line);
  if (send_) send_(std::move(envelope));
}

void SessionScreenReporter::observeScreens(bool on) {
  // The old watch and its pending timer go first, so a repeated call starts afresh and `on` false
  // ends here.
  screenObserver_.reset();
  if (screenChangeWork_) screenChangeWork_->cancel();
  screenChangeWork_.reset();
  if (!on || !config_.screenChanges || config_.main == nullptr || config_.mainTimers == nullptr)
    return;
  std::weak_ptr<SessionScreenReporter> weak = weak_from_this();
  TaskRunner* main = config_.main;
  screenObserver_ = config_.screenChanges->watch([weak, main] {
    main->post([weak] {
      auto self = weak.lock();
      // This work may have been posted before observation was switched off; the empty observer
      // then stops it.
      if (!self || !self->screenObserver_) return;
      // Each change restarts the wait: changes at 0 s and 0.6 s give one list at about 1.6 s.
      if (self->screenChangeWork_) self->screenChangeWork_->cancel();
      self->screenChangeWork_ = self->config_.mainTimers->after(kScreenChangeDebounce, [weak] {
        auto me = weak.lock();
        if (!me || !me->screenObserver_) return;
        Log::info("screens changed");
        me->sendDisplayList(me->lastDeviceKind_);
      });
    });
  });
}

}  // namespace tavrin
