// Dispatch of the session's messages, from the control connection and the data channel.
#include <cmath>
#include <limits>

#include "hostcore/log.h"
#include "platform/secret.h"
#include "transport/framing.h"
#include "session/session_manager.h"
#include "session/session_texts.h"

namespace tavrin {

namespace {

std::string postureName(int posture) {
  switch (posture) {
    case korvel::POSTURE_UNKNOWN:
      return "unknown";
    case korvel::FLAT:
      return "flat";
    case korvel::TABLETOP:
      return "tabletop";
    case korvel::BOOK:
      return "book";
    case korvel::COVER:
      return "cover";
    default:
      return "UNRECOGNIZED(" + std::to_string(posture) + ")";
  }
}

}  // namespace

void SessionManager::handleDataMessage(const std::string& bytes,
                                       std::function<bool()> stillCurrent,
                                       std::function<void(const std::string&)> replyOnData) {
  auto envelope = Framing::decode(bytes);
  if (!envelope) return;
  std::weak_ptr<SessionManager> weak = weak_from_this();
  queue_.post([weak, envelope = std::move(*envelope), stillCurrent = std::move(stillCurrent),
               replyOnData = std::move(replyOnData)] {
    auto self = weak.lock();
    if (!self || !stillCurrent || !stillCurrent()) return;
    self->handle(envelope, [replyOnData](const KVLEnvelope& reply) {
      if (replyOnData) replyOnData(Framing::encode(reply));
    });
  });
}

// One handler per message group; messages of no group (host-to-device messages, file messages,
// which belong on the file channel, and envelopes without a payload) are ignored.
void SessionManager::handle(const KVLEnvelope& envelope,
                            const std::function<void(const KVLEnvelope&)>& reply) {
  switch (envelope.msg_case()) {
    case KVLEnvelope::kViewport:
    case KVLEnvelope::kRtcStart:
    case KVLEnvelope::kSdp:
    case KVLEnvelope::kIce:
    case KVLEnvelope::kRefresh:
    case KVLEnvelope::kRtcStop:
    case KVLEnvelope::kZoomRequest:
      handleStreamControl(envelope);
      break;
    case KVLEnvelope::kMouseMove:
    case KVLEnvelope::kMouseButton:
    case KVLEnvelope::kScroll:
      handlePointerInput(envelope);
      break;
    case KVLEnvelope::kKey:
    case KVLEnvelope::kText:
      handleKeyboardInput(envelope);
      break;
    case KVLEnvelope::kPing:
    case KVLEnvelope::kProbe:
      handleLivenessAndMeasurement(envelope, reply);
      break;
    case KVLEnvelope::kBye:
      handleBye(envelope.bye());
      break;
    case KVLEnvelope::kClipboard:
    case KVLEnvelope::kClipboardSettings:
      handleClipboard(envelope);
      break;
    case KVLEnvelope::kScreenShield:
    case KVLEnvelope::kVoicePtt:
    case KVLEnvelope::kVoiceChunk:
    case KVLEnvelope::kScreenUnlock:
      handleShieldVoiceAndLock(envelope);
      break;
    default:
      break;
  }
}

// The stream's start, signalling, viewport, region, refresh and stop; all but the start and
// the stop (and the stored viewport) wait for a running stream.
void SessionManager::handleStreamControl(const KVLEnvelope& envelope) {
  auto& streaming = *features_.streaming;
  switch (envelope.msg_case()) {
    case KVLEnvelope::kViewport:
      handleViewport(envelope.viewport());
      break;
    case KVLEnvelope::kRtcStart:
      streaming.start(envelope.rtc_start());
      break;
    case KVLEnvelope::kSdp:
      if (envelope.sdp().type() == KVLSdp::ANSWER && streaming.running())
        streaming.setAnswer(envelope.sdp().sdp());
      break;
    case KVLEnvelope::kIce: {
      const auto& ice = envelope.ice();
      // The index is signed 32-bit on the stream's side; larger values are refused here.
      if (!streaming.running() || ice.mline_index() > uint32_t(std::numeric_limits<int32_t>::max()))
        break;
      streaming.addRemoteCandidate(ice.mid(), int32_t(ice.mline_index()), ice.candidate());
      break;
    }
    case KVLEnvelope::kRefresh:
      if (streaming.running()) streaming.repeatLastFrame();
      break;
    case KVLEnvelope::kRtcStop:
      streaming.stop();
      break;
    case KVLEnvelope::kZoomRequest: {
      const auto& z = envelope.zoom_request();
      if (streaming.running()) streaming.updateRegion(z.x(), z.y(), z.w(), z.h());
      break;
    }
    default:
      break;
  }
}

// Kept for the next stream start; a running stream follows it at once.
void SessionManager::handleViewport(const KVLViewport& v) {
  auto& streaming = *features_.streaming;
  viewport_ = v;
  Log::info("viewport " + std::to_string(v.width()) + "x" + std::to_string(v.height()) +
            " monitor=" + std::to_string(v.monitor_width()) + "x" +
            std::to_string(v.monitor_height()) + " posture=" + postureName(v.posture()));
  if (streaming.running()) streaming.viewportChanged(v);
}

// Moves, buttons and scrolling, queued on the input queue in arrival order.
void SessionManager::handlePointerInput(const KVLEnvelope& envelope) {
  auto input = features_.input;
  switch (envelope.msg_case()) {
    case KVLEnvelope::kMouseMove: {
      const auto& m = envelope.mouse_move();
      const uint32_t display = features_.streaming->capturedDisplay();  // 0: the main display
      const double x = m.x(), y = m.y();
      if (m.relative()) {
        inputQueue_.post([input, x, y] { input->moveRelative(x, y); });
      } else {
        inputQueue_.post([input, x, y, display] { input->moveNormalized(x, y, display); });
      }
      break;
    }
    case KVLEnvelope::kMouseButton: {
      const auto& b = envelope.mouse_button();
      const int button = int(std::min<uint32_t>(b.button(), std::numeric_limits<int>::max()));
      const int clicks = int(std::min<uint32_t>(b.click_count(), std::numeric_limits<int>::max()));
      const bool down = b.down();
      const uint64_t flags = b.flags();
      inputQueue_.post([input, button, down, clicks, flags] {
        input->button(button, down, clicks, flags);
      });
      break;
    }
    case KVLEnvelope::kScroll: {
      const double dx = envelope.scroll().dx(), dy = envelope.scroll().dy();
      inputQueue_.post([input, dx, dy] { input->scroll(dx, dy); });
      break;
    }
    default:
      break;
  }
}

// Keys and text, queued on the input queue in arrival order.
void SessionManager::handleKeyboardInput(const KVLEnvelope& envelope) {
  auto input = features_.input;
  switch (envelope.msg_case()) {
    case KVLEnvelope::kKey: {
      const auto& k = envelope.key();
      // A code that does not fit a 16-bit virtual key code is dropped, never truncated.
      if (k.key_code() > 0xFFFF) break;
      const uint16_t code = uint16_t(k.key_code());
      const bool down = k.down();
      const uint64_t flags = k.flags();
      inputQueue_.post([input, code, down, flags] { input->key(code, down, flags); });
      break;
    }
    case KVLEnvelope::kText: {
      const std::string text = envelope.text().text();
      if (envelope.text().paste()) {
        inputQueue_.post([input, text] { input->pasteText(text); });
      } else {
        inputQueue_.post([input, text] { input->typeUnicode(text, true); });
      }
      break;
    }
    default:
      break;
  }
}

// The ping is answered on the road it came by; a probe sets the measurement patch's level.
void SessionManager::handleLivenessAndMeasurement(
    const KVLEnvelope& envelope, const std::function<void(const KVLEnvelope&)>& reply) {
  if (envelope.has_ping()) {
    KVLEnvelope pong;
    pong.mutable_pong()->set_client_time_ns(envelope.ping().client_time_ns());
    if (reply) reply(pong);
  } else if (envelope.has_probe()) {
    auto desktop = features_.desktop;
    const uint32_t level = envelope.probe().id() & 3;
    postMain([desktop, level] { desktop->setProbeLevel(level); });
  }
}

// The device's own reason text is not shown; the session ends with one of ours.
void SessionManager::handleBye(const KVLBye& bye) {
  const std::string name = status_.deviceName.empty()
                               ? std::string(session_texts::kDefaultDeviceName)
                               : status_.deviceName;
  if (bye.temporary()) {
    endSession(session_texts::fill(session_texts::kReasonTemporaryFormat, name), false,
               EndKind::normal);
  } else {
    endSession(session_texts::fill(session_texts::kReasonByeFormat, name), true,
               EndKind::normal);
  }
}

// Remote text, and the device's clipboard-sync setting; the clipboard runs on the main runner.
void SessionManager::handleClipboard(const KVLEnvelope& envelope) {
  auto clipboard = features_.clipboard;
  if (envelope.has_clipboard()) {
    postMain([clipboard, text = envelope.clipboard().text()] { clipboard->applyRemote(text); });
  } else if (envelope.has_clipboard_settings()) {
    clipboardOn_ = envelope.clipboard_settings().enabled();
    if (clipboardOn_) {
      postMain([clipboard] { clipboard->start(); });
    } else {
      postMain([clipboard] { clipboard->stop(); });
    }
  }
}

void SessionManager::handleShieldVoiceAndLock(const KVLEnvelope& envelope) {
  switch (envelope.msg_case()) {
    case KVLEnvelope::kScreenShield: {
      const auto& s = envelope.screen_shield();
      std::optional<bool> away;
      if (s.has_away()) away = s.away();
      features_.shield->apply(s.mode(), away);
      break;
    }
    case KVLEnvelope::kVoicePtt:
      features_.voice->ptt(envelope.voice_ptt());
      break;
    case KVLEnvelope::kVoiceChunk:
      features_.voice->chunk(envelope.voice_chunk());
      break;
    case KVLEnvelope::kScreenUnlock: {
      // The password leaves the message here: the envelope was decoded for this call alone, and
      // its copy is wiped so that only the unlock attempt holds the password.
      std::string* held = const_cast<KVLEnvelope&>(envelope).mutable_screen_unlock()->mutable_password();
      std::string password(*held);
      wipeSecret(*held);
      features_.unlock->attemptUnlock(std::move(password));
      wipeSecret(password);
      break;
    }
    default:
      break;
  }
}

}  // namespace tavrin
