#pragma once
// Inside of RtcSession, shared by its two source files: rtc_session.cpp (pipeline, signalling,
// data channel, statistics, close) and rtc_session_media.cpp (capture, frames, stills,
// reconfiguration, audio).

#include <gst/app/gstappsrc.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "hostcore/capture_service.h"
#include "hostcore/csv_writer.h"
#include "platform/serial_queue.h"
#include "rtc/gst_handles.h"
#include "rtc/media_timeline.h"
#include "rtc/push_audio_device.h"
#include "rtc/rtc_encoder_bridge.h"
#include "rtc/send_gate.h"
#include "rtc/rtc_session.h"

namespace tavrin {

// Lets callbacks run until detach(); detach() waits for the ones running on other threads.
class CallbackGate {
 public:
  // Runs fn(args...) unless detached or empty.
  template <typename Fn, typename... A>
  void call(const Fn& fn, A&&... args) {
    {
      std::lock_guard l(mutex_);
      if (detached_ || !fn) return;
      ++running_[std::this_thread::get_id()];
    }
    struct Leave {
      CallbackGate* g;
      ~Leave() { g->leave(); }
    } leave{this};
    fn(std::forward<A>(args)...);
  }
  void detach();
  bool detached() const {
    std::lock_guard l(mutex_);
    return detached_;
  }
  // Whether the calling thread is inside a callback run through this gate.
  bool insideCall() const {
    std::lock_guard l(mutex_);
    return running_.count(std::this_thread::get_id()) > 0;
  }

 private:
  void leave();
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool detached_ = false;
  std::unordered_map<std::thread::id, int> running_;
};

struct RtcSession::Impl {
  explicit Impl(RtcSession& s) : owner(s) {}

  RtcSession& owner;
  std::weak_ptr<RtcSession> self;
  CallbackGate gate;
  CaptureService capture;

  // Pipeline (written while preparing under lifecycleLock, released by close()).
  gst::Ptr<GstElement> pipeline;
  GstElement* webrtc = nullptr;  // owned by the pipeline
  GstElement* videoSrc = nullptr;
  GstElement* audioSrc = nullptr;
  gst::Ptr<GstWebRTCDataChannel> dataChannel;
  std::vector<gulong> dataChannelHandlers;  // disconnected by close()
  uint32_t videoSsrc = 0;
  std::vector<std::string> mids;  // per m-line of the offer

  // Lifecycle.
  mutable std::mutex lifecycleLock;
  bool isClosed = false;
  bool captureStarting = false;
  std::atomic<bool> closedFlag{false};

  // Frames, pending data (lock).
  std::mutex lock;
  std::deque<std::vector<uint8_t>> pendingData;
  bool channelOpen = false;
  bool channelClosed = false;  // the peer closed "control": later messages are dropped
  uint64_t capturedFrames = 0;
  Nv12FramePtr lastPixelBuffer;
  uint64_t stillGen = 0;

  // Hand-over to the encoder and the pipeline.
  std::mutex pushLock;
  std::unique_ptr<RtcEncoderBridge> encoder;
  MediaTimeline timeline;
  SendGate sendGate;  // on the encoder's thread
  std::atomic<bool> resendDue{false};  // a drop is waiting for a key frame
  std::atomic<uint64_t> framesSent{0};
  std::mutex firstMutex;
  std::condition_variable firstCv;
  bool firstPushed = false;
  int h264Level = 0;  // level_idc of the first H.264 sequence parameter set

  // Local candidates are held back until the offer is out.
  std::mutex candidateLock;
  bool offerOut = false;
  std::vector<std::pair<int32_t, std::string>> heldCandidates;

  std::unique_ptr<SerialQueue> stillQueue;
  std::unique_ptr<SerialQueue> reconfigQueue;
  std::unique_ptr<SerialQueue> statsQueue;

  // Reconfiguration (configLock).
  std::mutex configLock;
  int wantW = 0, wantH = 0;
  RectD wantRegion = capture_sizing::kWholeRegion;
  std::string appliedKey;
  bool started = false;

  // Audio.
  PushAudioDevice audioDevice;
  std::unique_ptr<AudioFeed> audioFeed;

  // Statistics (on statsQueue).
  RtcStatsComputer stats;
  std::unique_ptr<CSVWriter> statsCSV;
  std::shared_ptr<Cancelable> statsTimer;

  std::atomic<bool> streamEnded{false};

  // Frames on their way to the payloader, for onFirstPacket: (running time, capture time).
  std::mutex probeMutex;
  std::deque<std::pair<int64_t, uint64_t>> inFlight;

  // rtc_session.cpp
  void prepare();
  void emitCandidate(int32_t mline, const std::string& candidate);
  void startStats();
  void statsTick();
  void flushPending(GstWebRTCDataChannel* channel);
  void pushAccessUnit(RtcEncoderBridge::AccessUnit au);

  // rtc_session_media.cpp
  void startCapture(uint32_t displayID, int viewportW, int viewportH, const std::function<bool()>& canRetry,
                    const std::function<void()>& onVideoOnly);
  void onFrame(const CaptureService::Frame& frame);
  void deliver(const Nv12FramePtr& buffer, uint64_t timeNs, uint64_t captureNs = 0);
  void stillRefine(uint64_t generation, int repeatsLeft);
  void scheduleReconfigure(std::shared_ptr<std::promise<void>> done = nullptr);
  void applyConfig();
  bool isClosed_() const {
    return closedFlag.load();
  }
};

// The viewport a capture is asked for: each side max(64, round(side x scale)), halves away from 0.
std::pair<int, int> captureRequestSize(int width, int height, double scale);

// "<w>x<h> <x> <y> <w> <h>": identifies a viewport and region.
std::string reconfigKey(int w, int h, RectD region);

}  // namespace tavrin
