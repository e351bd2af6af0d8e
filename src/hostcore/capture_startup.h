#pragma once
// The capture start policy: one start attempt; after a failure, if the owner still allows it,
// a pause and one retry; when the retry fails with the start deadline or with system audio
// that could not start while audio was asked for, one last start without audio.
//
// run() calls every step itself, one after another on the calling thread, and blocks until the
// outcome; it holds no callback after it returns. It throws the error of the step that ended
// it (never one of its own): the first start's error when it stops before the retry, the
// wait's error, the retry's error, or the video-only start's error.

#include <functional>

namespace tavrin::CaptureStartup {

void run(bool audio, const std::function<bool()>& canContinue, const std::function<void()>& wait,
         const std::function<void(bool withAudio)>& start, const std::function<void()>& onVideoOnly);

}  // namespace tavrin::CaptureStartup
