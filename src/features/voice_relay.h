#pragma once
// Push-to-talk voice from the device into the dictation app on this computer. While the
// device's talk button is held, its 16 kHz voice is played into the sound device "BlackHole 2ch"
// (a null sink with that description) and the Fn key is held down, so a dictation app that
// records from that device and dictates on Fn types what the user says; on release the relay
// waits until the last chunk has arrived and been played, then lets Fn go (a cancel taps Escape
// first). A watch every 50 ms notices whether another process records from "BlackHole 2ch" (a
// "reader"); while one does and no talk runs, the computer's own microphone is relayed into
// the device instead, so the person at the computer can dictate too.
//
// Ownership: created once by the session's desktop seams, shared; it owns its queue
// "korvel.voice", its playback and its microphone recording.
// Threads: ptt/chunk/sessionEnded/setCallbacks may be called from any thread and return at
// once; the work runs on "korvel.voice" in call order, and the callbacks are called there. The
// sound server's thread only takes bytes out of the FIFO (under its lock) and posts back.
// Audio format everywhere: linear PCM, 16 kHz, mono, signed 16-bit little-endian.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio_system.h"
#include "platform/clock.h"
#include "platform/serial_queue.h"
#include "protocol/messages.h"

namespace tavrin {

namespace voice_texts {
inline constexpr const char* kDeviceName = "BlackHole 2ch";
inline constexpr const char* kDeviceMissing = "Mac に BlackHole 2ch が入っていません";
inline constexpr const char* kNoReader =
    "Aqua Voice が BlackHole 2ch から録音していません（Aqua Voice のマイクを BlackHole 2ch に）";
}  // namespace voice_texts

class VoiceRelay final : public std::enable_shared_from_this<VoiceRelay> {
 public:
  struct Callbacks {
    std::function<void(bool down)> pressFn;
    std::function<void()> tapEscape;
    std::function<void(bool active, uint32_t seq, const std::string& error)> onState;
  };
  struct Config {
    std::shared_ptr<AudioSystem> audio;
    // Unset: the system clock and timers on the relay's queue. Injected timers must fire on
    // the relay's queue (tests advance a fake clock inside queue().sync).
    Clock* clock = nullptr;
    TimerSource* timers = nullptr;
  };

  static constexpr uint32_t kSampleRate = 16000;
  static constexpr size_t kBytesPerSecond = kSampleRate * 2;
  static constexpr size_t kBufferBytes = 640;  // 20 ms
  static constexpr int kBuffers = 3;
  // Audio waiting to be played is kept up to the talk limit's worth; older audio is dropped.
  static constexpr auto kTalkLimit = std::chrono::seconds(120);
  static constexpr size_t kMaxBufferedBytes = kBytesPerSecond * 120;

  // Starts the reader watch (first look after 1 s, then every 50 ms).
  static std::shared_ptr<VoiceRelay> create(Config config);
  // Stops the playback and the recording, then the queue.
  ~VoiceRelay();

  void setCallbacks(Callbacks callbacks);
  void ptt(const KVLVoicePtt& message);
  void chunk(const KVLVoiceChunk& message);
  // Ends a running talk ("接続が切れた").
  void sessionEnded();

  SerialQueue& queue() { return q_; }

 private:
  enum class Remote { idle, waitingReader, streaming, ending };
  // The bytes between the network side and the playback; shared with the server's thread.
  struct Fifo {
    std::mutex lock;
    std::deque<uint8_t> data;
    std::chrono::steady_clock::time_point lastOutputAt{};  // distant past
    bool overflowLogged = false;
  };

  explicit VoiceRelay(Config config);
  void startWatch();
  void watchTick();

  // Talk state machine (queue only).
  void down(uint32_t seq);
  void up(uint32_t seq, uint32_t lastIndex);
  void cancel(uint32_t seq);
  void storeChunk(uint32_t seq, uint32_t index, const std::string& pcm);
  void checkEnd();
  bool allChunksIn() const;
  bool allPlayed();
  void releaseHeld();
  void finish(const std::string& reason, bool escape);
  void readerWaitExpired(uint32_t seq);
  void endWaitExpired(uint32_t seq);
  std::shared_ptr<Cancelable> after(std::chrono::steady_clock::duration delay,
                                    std::function<void(VoiceRelay&)> work);
  static const char* name(Remote remote);

  // Output and FIFO.
  void openOutput();
  void closeOutputIfIdle();
  void fill(uint8_t* buffer, size_t bytes);
  void appendToFifo(const uint8_t* data, size_t bytes);
  void clearFifo();
  bool fifoEmpty();
  bool readerPresent();

  // Microphone relay (voice_relay_mic.cpp).
  std::optional<AudioInput> microphone();
  void startMic();
  void stopMic(bool now);
  void micData(std::string bytes);

  Config config_;
  SerialQueue q_{"korvel.voice"};
  QueueTimerSource queueTimers_{q_};
  Clock& clock_;
  TimerSource& timers_;
  Callbacks callbacks_;

  std::shared_ptr<Fifo> fifo_ = std::make_shared<Fifo>();
  std::unique_ptr<AudioStream> output_;
  std::shared_ptr<Cancelable> watchTimer_;
  bool readerActive_ = false;

  std::unique_ptr<AudioStream> mic_;
  std::shared_ptr<Cancelable> micStopWork_;

  Remote remote_ = Remote::idle;
  uint32_t seq_ = 0;
  std::string held_;
  bool heldOverflowLogged_ = false;
  std::optional<uint8_t> oddByte_;  // the last byte of an odd-length chunk, for the next one
  int64_t lastIndexReceived_ = -1;
  std::optional<int64_t> lastIndexExpected_;
  std::chrono::steady_clock::time_point remoteStartedAt_;
  std::shared_ptr<Cancelable> readerWaitWork_, endTimeout_, remoteLimit_;
  int64_t receivedBytes_ = 0;
};

}  // namespace tavrin
