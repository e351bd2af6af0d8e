#pragma once
// An independent WebRTC receiver for the stream tests: a second GStreamer webrtcbin in the
// test process that answers the host's offer, decodes what arrives (video to RGB, audio to
// 16-bit samples) and talks on the data channel the host opens. It gathers 127.0.0.1 only.

#include <gst/gst.h>

#include <array>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin::test {

class GstReceiver {
 public:
  struct VideoFrame {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // width x height x 3
    // The colour at (x, y).
    std::array<int, 3> at(int x, int y) const;
  };

  // With `newestPictureOnly`, a decoded picture still waiting for its conversion to RGB when the
  // next one is decoded is dropped, as a screen shows only the newest: a slow conversion then
  // costs pictures, not freshness.
  explicit GstReceiver(bool newestPictureOnly = false);
  ~GstReceiver();

  // Each decoded video frame, on the receiver's streaming thread (set before answer()).
  std::function<void(const VideoFrame& frame)> onVideoFrame;
  // Each local candidate (m-line index, candidate line), on a webrtcbin thread.
  std::function<void(int mline, const std::string& candidate)> onCandidate;

  // Applies the offer and returns the answer SDP ("" on failure).
  std::string answer(const std::string& offerSdp);
  void addCandidate(int mline, const std::string& candidate);
  void send(const std::string& text);
  void closeChannel();
  // Asks the sender for a key frame (the receiving RTP session sends PLI / FIR).
  void requestKeyFrame();

  // One RTP packet as it reached the receiving RTP session, before the jitter buffer.
  struct Packet {
    uint64_t arrivalNs = 0;  // MonoClock
    int payloadType = 0;
    uint32_t rtpTime = 0;
    size_t bytes = 0;
  };
  // Records the RTP packets that arrive from now on; false while the session does not exist yet
  // (before the first media arrived).
  bool recordPackets();
  std::vector<Packet> packets();

  bool waitVideo(std::chrono::milliseconds timeout, int minFrames = 1);
  VideoFrame lastVideo();
  int videoFrames();
  bool waitMessages(size_t n, std::chrono::milliseconds timeout);
  std::vector<std::string> messages();
  bool waitChannel(std::chrono::milliseconds timeout);
  // Largest absolute decoded audio sample so far, and how many samples arrived.
  int audioPeak();
  size_t audioSamples();
  bool waitAudio(int minPeak, std::chrono::milliseconds timeout);

 private:
  static void onPadAdded(GstElement* el, GstPad* pad, gpointer self);
  static void onDecodedPad(GstElement* el, GstPad* pad, gpointer self);
  static GstFlowReturn onVideoSample(GstElement* sink, gpointer self);
  static GstFlowReturn onAudioSample(GstElement* sink, gpointer self);

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GObject* channel_ = nullptr;  // GstWebRTCDataChannel
  std::mutex mutex_;
  std::condition_variable cv_;
  VideoFrame last_;
  int frames_ = 0;
  std::vector<std::string> messages_;
  std::vector<Packet> packets_;
  int audioPeak_ = 0;
  size_t audioSamples_ = 0;
  std::string caps_;
  const bool newestPictureOnly_;
};

}  // namespace tavrin::test
