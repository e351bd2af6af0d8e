#pragma once
// Inside of RtcSession, shared by its three source files: rtc_session.cpp (start, signalling,
// data channel messages, statistics, close), rtc_pipeline_builder.cpp (the pipeline, its signal
// handlers and probes, the payloader and encoder of the answered codec) and rtc_session_media.cpp
// (capture, frames, stills, reconfiguration, audio, packet pacing).

#include <gst/app/gstappsrc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "hostcore/capture_service.h"
#include "hostcore/csv_writer.h"
#include "platform/serial_queue.h"
#include "rtc/gst_handles.h"
#include "rtc/key_request_throttle.h"
#include "rtc/media_timeline.h"
#include "rtc/push_audio_device.h"
#include "rtc/degradation_policy.h"
#include "rtc/rtc_codecs.h"
#include "rtc/rtc_congestion.h"
#include "rtc/rtc_encoder_bridge.h"
#include "rtc/rtp_pacer.h"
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

// Signal handlers and pad probes receive the session weakly.
namespace weak_session {
using WeakSession = std::weak_ptr<RtcSession>;
inline gpointer weakData(const WeakSession& w) { return new WeakSession(w); }
inline void freeWeak(gpointer data, GClosure*) { delete static_cast<WeakSession*>(data); }
inline void freeWeakData(gpointer data) { delete static_cast<WeakSession*>(data); }
inline std::shared_ptr<RtcSession> lockWeak(gpointer data) { return static_cast<WeakSession*>(data)->lock(); }
}  // namespace weak_session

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
  YuvFramePtr lastPixelBuffer;
  uint64_t stillGen = 0;

  // Video codecs: the offer's order (set while preparing), and the one the answer picked.
  std::vector<rtc_codecs::Codec> offeredCodecs;
  GstElement* videoCaps = nullptr;  // the RTP caps filter after the payloader, owned by the pipeline
  GstElement* videoSync = nullptr;  // holds each video packet until its send time, in front of webrtcbin
  std::once_flag videoChosen;
  int playoutDelayId = 0;  // the answer's id for the playout-delay extension (0: not answered)

  // Hand-over to the encoder and the pipeline. `encoder`, `congestion` and `videoCodec` are set
  // once, when the answer picks the codec; read them through currentEncoder(),
  // currentCongestion() and codecInUse().
  std::mutex pushLock;
  mutable std::mutex encoderLock;
  std::shared_ptr<RtcEncoderBridge> encoder;
  std::string videoCodec;
  std::shared_ptr<RtcCongestion> congestion;  // the encoder's rate from the receiver's feedback
  std::shared_ptr<RtcEncoderBridge> currentEncoder() const {
    std::lock_guard l(encoderLock);
    return encoder;
  }
  std::shared_ptr<RtcCongestion> currentCongestion() const {
    std::lock_guard l(encoderLock);
    return congestion;
  }
  std::string codecInUse() const {
    std::lock_guard l(encoderLock);
    return videoCodec;
  }
  MediaTimeline timeline;
  SendGate sendGate;  // on the encoder's thread
  KeyRequestThrottle peerKeyRequests;
  std::atomic<bool> resendDue{false};  // a drop is waiting for a key frame
  // Video frames whose last RTP packet left for the network (after pacing) while the peer
  // connection was connected (ICE and DTLS): what actually reached the network, not what was
  // pushed.
  std::atomic<uint64_t> framesSent{0};
  std::atomic<bool> peerConnected{false};
  // The receiver's side of the connection may come up after ours (its DTLS handshake ends when
  // it has read our last message), and what we send meanwhile is lost: the picture starts again
  // once the receiver is heard from (its first RTCP packet since the connection came up), and
  // every kUnheardResendInterval until then.
  static constexpr std::chrono::seconds kUnheardResendInterval{1};
  std::atomic<bool> receiverHeard{false};
  std::atomic<uint64_t> connections{0};  // times the connection came up
  bool receiverWatched = false;          // on stillQueue
  bool unheardLogged = false;            // on stillQueue

  // Packet pacing: the payloader's packets are stamped with their send times, at which
  // videoSync lets them go. On the video branch's streaming thread, except streamFps.
  RtpPacer pacer;
  int64_t pacedFramePts = -1;   // the payloader's stamp of the frame being paced
  RtpPacer::Frame cutting;      // the access unit the payloader is cutting into packets
  size_t payloaderMtu = 1400;
  std::atomic<int> streamFps{0};  // the capture's frame rate (set while preparing, then on reconfiguration)
  uint64_t cuttingCaptureNs = 0;  // the capture time of `cutting`
  // When the last packet paced so far leaves (MonoClock), for the encoder's admission check.
  std::atomic<int64_t> senderBusyUntilNs{0};
  uint64_t skippedLogged = 0;  // frames skipped before the encoder, as last logged (statistics queue)
  // Access units pushed into appsrc and not yet at the payloader.
  struct HandOver {
    int64_t pts = 0;
    int64_t runningNs = 0;  // of the push
    uint64_t captureNs = 0;
  };
  std::mutex handOverLock;
  std::deque<HandOver> handOvers;
  // Frames paced and not yet on the wire: (send time of the first packet, capture time); and the
  // capture-to-wire delays of the frames whose first packet left since the last statistics tick.
  std::mutex wireLock;
  std::deque<std::pair<int64_t, uint64_t>> pacedFirsts;
  std::vector<double> captureToWireMs;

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
  std::string appliedKey;  // the size, region and scale the capture has
  int appliedFps = 0;
  // The network's degradation level: a factor on the capture scale, and a frame rate (0: the
  // stream's own). Set by adaptPicture() on the statistics queue.
  double adaptScale = 1.0;
  int adaptFps = 0;
  std::optional<DegradationPolicy> degradationPolicy;  // statistics queue only
  bool started = false;

  // Audio.
  PushAudioDevice audioDevice;
  AudioTimeline audioTimeline{PushAudioDevice::kSampleRate, 100'000'000};  // on the capture's audio queue
  bool audioGapLogged = false;
  uint64_t opusPackets = 0;  // Opus packets stamped so far (on the encoder's streaming thread)
  GstClockTime opusFirstPts = 0;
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
  // start()'s steps, in its order; each throws Cancelled when close() came meanwhile.
  void prepareOnce();  // prepare() under lifecycleLock
  void startCaptureOrCancel(uint32_t displayID, int viewportW, int viewportH, const std::function<bool()>& canRetry,
                            const std::function<void()>& onVideoOnly);
  // Reports the capture's display, size and region, and takes its configuration as applied;
  // returns the output size.
  std::pair<int, int> adoptCapture(int viewportW, int viewportH);
  std::string createOffer(int outputW, int outputH);  // the offer's SDP, rewritten for the device
  void setLocalOffer(const std::string& sdp);
  void sendOffer(const std::string& sdp);
  void emitCandidate(int32_t mline, const std::string& candidate);
  void startStats();
  void statsTick();
  void readReport(const GstStructure* report, RtcStatsInput& in);
  void flushPending(GstWebRTCDataChannel* channel);
  void pushAccessUnit(RtcEncoderBridge::AccessUnit au);
  // One block of stereo samples into the Opus branch, stamped by the sample count.
  void pushAudio(const int16_t* samples, uint32_t frames);

  // rtc_pipeline_builder.cpp
  // Builds the pipeline and brings it to PLAYING (under lifecycleLock, once per stream).
  void prepare();
  // prepare()'s steps, in its order.
  void chooseOfferedCodecs();
  void createPipeline();  // webrtcbin and the video branch's elements, on the monotonic clock
  void configureIce();
  void addVideoBranch();
  void addAudioBranch();
  bool linkOpusBranch();  // whether the Opus branch reaches webrtcbin
  void stampOpusPackets(GstElement* encoder);
  void resendOnDrain();
  void holdCandidatesUntilOffer();
  void reportIceState();
  void restartPictureOnConnect();
  // Connects to the RTCP packets the receiver sends, once the session's RTP session exists;
  // whether they are watched. On stillQueue.
  bool watchReceiver();
  // Sends the picture again every kUnheardResendInterval while the receiver has not been heard
  // from since the connection came up for the `connection`-th time (on stillQueue).
  void resendUntilHeard(uint64_t connection);
  void watchBus();
  void openDataChannel();
  void connectCapture();
  // Links `last`'s src pad to a new send-only transceiver of webrtcbin that prefers
  // `preferences`; false when there is none or the link fails.
  bool sendToPeer(GstElement* last, GstCaps* preferences);
  // Links the payloader for `codec` ("H265" / "H264") sent as payload type `pt`, opens the
  // encoder bridge for it and sends the last captured frame. Once per stream.
  void chooseVideoCodec(const std::string& codec, int pt);
  // chooseVideoCodec()'s steps, in its order. addPayloader() returns the payloader linked
  // between appsrc and the RTP caps filter, or null (logged) when there is none.
  GstElement* addPayloader(const std::string& codec, int pt);
  void forwardKeyFrameRequests(GstElement* payloader);
  void reportFirstPackets(GstElement* payloader);
  void openEncoder(const std::string& codec);  // with its congestion control
  // Whether a frame captured at `captureNs` is encoded now (RtpPacer::admitsFrame); on the
  // encoding thread. `lastAdmittedNs` is the check's own state.
  bool admitFrame(uint64_t captureNs, std::optional<int64_t>& lastAdmittedNs);
  // Counts the frames whose last packet leaves `element`'s src pad while connected, and their
  // capture-to-wire delays (noteOnWire).
  void countSentFrames(GstElement* element);

  // rtc_session_media.cpp
  void startCapture(uint32_t displayID, int viewportW, int viewportH, const std::function<bool()>& canRetry,
                    const std::function<void()>& onVideoOnly);
  void onFrame(const CaptureService::Frame& frame);
  void deliver(const YuvFramePtr& buffer, uint64_t timeNs, uint64_t captureNs = 0);
  void stillRefine(uint64_t generation, int repeatsLeft);
  // Still refinement of frame generation `generation`, stillDelaySec from now.
  void scheduleStillRefine(uint64_t generation);
  // Sends the last captured frame again (stamped now) and refines it; refinements of earlier
  // deliveries of it end.
  void sendLastFrame();
  // The picture on the screen starts again: the encoder makes the last captured frame a key
  // frame. On stillQueue.
  void restartPicture();
  void scheduleReconfigure(std::shared_ptr<std::promise<void>> done = nullptr);
  void applyConfig();
  // Spreads each frame's packets from `payloader` over part of the frame interval (see
  // RtpPacer); videoSync holds them until then. Installed after every other probe on the
  // payloader's src pad, which then still see the frame's own stamp.
  void paceVideo(GstElement* payloader);
  void noteAccessUnit(GstBuffer* accessUnit);  // as it reaches the payloader
  void stampPacket(GstBuffer* packet);
  // A packet leaving the pacing for webrtcbin at `nowNs` (MonoClock): when it is a frame's
  // first, that frame's capture-to-wire delay is counted.
  void noteOnWire(GstBuffer* packet, uint64_t nowNs);
  // Steps the picture down or up for the network's estimate (statistics queue); marks the
  // statistics "bandwidth" while the picture is held down.
  void adaptPicture(double availableKbps, RtcStatsInput& in);
  // A key frame of `bytes` left for the device (statistics queue): the picture gets smaller at
  // once when key frames no longer fit the rate (see DegradationPolicy).
  void noteKeyFrame(size_t bytes, int width, int height, int madeAtKbps);
  // The stream's degradation policy, made on first use (statistics queue).
  DegradationPolicy& pictureLevels();
  void applyLevel(const DegradationPolicy::Level& level, double kbps);  // statistics queue
  bool isClosed_() const {
    return closedFlag.load();
  }
};

// The viewport a capture is asked for: each side max(64, round(side x scale)), halves away from 0.
std::pair<int, int> captureRequestSize(int width, int height, double scale);

// "<w>x<h> <x> <y> <w> <h>": identifies a viewport and region.
std::string reconfigKey(int w, int h, RectD region);

}  // namespace tavrin
