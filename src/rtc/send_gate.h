#pragma once
// Decides, for each access unit leaving the encoder, whether it goes to the sender now. At most
// one access unit waits for the sender: one that arrives while another still waits is dropped
// instead of queueing behind it. A delta frame needs the frame before it, so after a drop every
// delta frame is dropped too until a key frame gets through, and the gate asks for that key
// frame (again whenever a key frame itself had to be dropped). Access units held back before the
// gate (nothing is sent while the peer connection is down) leave it waiting for a key frame too.
//
// One instance per stream, used from the thread that hands access units to the sender.

#include <cstddef>

namespace tavrin {

class SendGate {
 public:
  enum class Verdict { send, drop, dropAndRequestKey };

  // `waiting`: access units handed to the sender that it has not taken yet.
  Verdict admit(bool keyframe, size_t waiting) {
    if (waiting > 0) {
      const bool ask = !needKey_ || keyframe;
      needKey_ = true;
      return ask ? Verdict::dropAndRequestKey : Verdict::drop;
    }
    if (needKey_ && !keyframe) return Verdict::drop;
    needKey_ = false;
    return Verdict::send;
  }
  // An access unit was held back before reaching the gate: what follows it needs a key frame.
  // Whoever held it back asks for that key frame when sending can resume.
  void heldBack() { needKey_ = true; }

 private:
  bool needKey_ = false;
};

}  // namespace tavrin
