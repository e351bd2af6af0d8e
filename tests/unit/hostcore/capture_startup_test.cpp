/*
 * Runs the start-up policy of CaptureStartup::run against scripted callbacks, without a real
 * capture. Each script feeds answers and start outcomes from two queues, and the callbacks record
 * what the policy asked for. The expected path is a start, one pause and a retry with the same
 * audio setting, then a video-only start if audio was wanted and the retry timed out or lost its
 * audio. Permission is asked before the pause, after it and before the fallback.
 */
#include "hostcore/capture_startup.h"

#include <gtest/gtest.h>

#include <deque>

#include "hostcore/capture_service.h"

namespace tavrin {
namespace {

enum class Outcome { ok, timedOut, audioFailed, notFound };

// The start callback calls this only for failures, since ok would fall into the default and yield
// the not-found error.
ServiceError errorFor(Outcome o) {
  switch (o) {
    case Outcome::timedOut: return ServiceError("CaptureService", CaptureService::kStartTimedOut, "timed out");
    case Outcome::audioFailed: return ServiceError("CaptureService", CaptureService::kAudioFailed, "audio");
    default: return ServiceError("CaptureService", CaptureService::kDisplayNotFound, "display 5 not found");
  }
}

struct Script {
  bool audio;
  std::vector<Outcome> starts;       // outcome of each start, in order
  std::vector<bool> canContinue;     // answers, in order (missing: true)
  bool waitThrows = false;
  // expected
  std::vector<bool> startedWithAudio;
  // The table's codes are 1 for display not found, 2 for a timeout, 3 for an audio failure and -1
  // for the exception thrown by the wait.
  int expectedCode;  // 0 = returns
  bool videoOnly;
  int waits;
  const char* name;
};

TEST(CaptureStartup, OutcomeTable) {
  using O = Outcome;
  // In the row refused before the fallback, the answers true, true, false let the pause and the
  // retry pass and then stop the third start, so the retry's error, code 3, comes out. An earlier
  // refusal reports the first error instead.
  const Script scripts[] = {
      {true, {O::ok}, {}, false, {true}, 0, false, 0, "first start succeeds"},
      {false, {O::notFound}, {false}, false, {false}, 1, false, 0, "refused before the retry: E1"},
      {false, {O::timedOut, O::ok}, {}, false, {false, false}, 0, false, 1, "retry succeeds"},
      {false, {O::timedOut, O::timedOut}, {}, false, {false, false}, 2, false, 1, "two timeouts without audio"},
      {true, {O::timedOut, O::timedOut, O::ok}, {}, false, {true, true, false}, 0, true, 1, "timeout falls back to video only"},
      {true, {O::notFound, O::audioFailed, O::ok}, {}, false, {true, true, false}, 0, true, 1, "audio failure falls back"},
      {true, {O::timedOut, O::notFound}, {}, false, {true, true}, 1, false, 1, "other second failure thrown at once"},
      {true, {O::timedOut, O::audioFailed, O::timedOut}, {}, false, {true, true, false}, 2, false, 1, "video-only start fails"},
      {true, {O::audioFailed, O::audioFailed}, {true, true, false}, false, {true, true}, 3, false, 1, "refused before the fallback: E2"},
      {true, {O::notFound}, {true, false}, false, {true}, 1, false, 1, "refused during the pause: E1 after it"},
      {true, {O::timedOut}, {}, true, {true}, -1, false, 1, "wait throws its own error"},
  };
  for (const auto& s : scripts) {
    std::deque<Outcome> starts(s.starts.begin(), s.starts.end());
    std::deque<bool> answers(s.canContinue.begin(), s.canContinue.end());
    std::vector<bool> started;
    int waits = 0, videoOnly = 0;
    int code = 0;
    try {
      CaptureStartup::run(
          s.audio,
          [&] {
            if (answers.empty()) return true;
            bool a = answers.front();
            answers.pop_front();
            return a;
          },
          [&] {
            ++waits;
            if (s.waitThrows) throw std::runtime_error("cancelled");
          },
          [&](bool withAudio) {
            started.push_back(withAudio);
            // ASSERT leaves only this lambda, so an unexpected extra start records a failure and
            // then looks successful to run; the check keeps front() off an empty queue.
            ASSERT_FALSE(starts.empty());
            Outcome o = starts.front();
            starts.pop_front();
            if (o != Outcome::ok) throw errorFor(o);
          },
          [&] { ++videoOnly; });
    } catch (const ServiceError& e) {
      // Handlers are tried in order, so the -1 below can come only from a runtime_error that is
      // not a ServiceError.
      code = e.code();
    } catch (const std::runtime_error&) {
      code = -1;
    }
    EXPECT_EQ(started, s.startedWithAudio) << s.name;
    EXPECT_EQ(code, s.expectedCode) << s.name;
    // The calls are counted, so a repeated notice would fail too. It is expected only after the
    // video-only start has succeeded.
    EXPECT_EQ(videoOnly, s.videoOnly ? 1 : 0) << s.name;
    EXPECT_EQ(waits, s.waits) << s.name;
  }
}

}  // namespace
}  // namespace tavrin
