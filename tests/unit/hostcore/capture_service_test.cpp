/*
 * Drives a CaptureService whose screen, audio source, lookup pauses, clock and timers are fakes,
 * and checks when frames are delivered, how a start can fail and what ends a stream. A test calls
 * start, changes the fake screen and advances the clock, while the fixture's callbacks collect
 * frames and stop codes. Timers fire from clock.advance, so even the first frame needs an advance
 * of 0 ms. The tests of deadlines and audio also wait in real time, because that work runs on
 * other threads which the fake clock does not drive.
 */
#include "hostcore/capture_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_screen.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

class CaptureServiceTest : public testing::Test {
 protected:
  CaptureServiceTest() {
    screen = FakeScreen::create(640, 480);
    audio = std::make_shared<FakeAudioSource::Control>();
    CaptureService::Backend backend;
    backend.openGrabber = screen->opener();
    // Captures the control object itself and not the fixture, because a timed-out start attempt
    // may still use the backend after the test has ended. The pause function takes its log the
    // same way.
    backend.openAudio = [a = audio] { return std::make_unique<FakeAudioSource>(a); };
    backend.pause = [log = pauseLog](std::chrono::milliseconds d) {
      std::function<void()> hook;
      {
        std::lock_guard l(log->mutex);
        log->taken.push_back(d);
        // Copied under the lock and run after it is released: a hook may block for a long time,
        // and pauses() and setPauseHook need the same mutex meanwhile.
        hook = log->hook;
      }
      if (hook) hook();
    };
    backend.clock = &clock;
    backend.timers = &clock;
    // Measured in real time, so it is kept short: a start that times out costs a test about 200
    // ms.
    backend.startDeadline = 200ms;
    service = std::make_unique<CaptureService>(backend);
    service->onFrame = [this](const CaptureService::Frame& f) { frames.push_back(f); };
    service->onStopped = [this](const ServiceError& e) { stops.push_back(e.code()); };
  }
  // Ends the service while the vectors its callbacks write to still exist.
  ~CaptureServiceTest() override { service.reset(); }

  // Paints the four quadrants red, green, blue, white.
  void paintQuadrants() {
    screen->paint({0, 0, 320, 240}, 255, 0, 0);
    screen->paint({320, 0, 320, 240}, 0, 255, 0);
    screen->paint({0, 240, 320, 240}, 0, 0, 255);
    screen->paint({320, 240, 320, 240}, 255, 255, 255);
  }

  std::shared_ptr<FakeScreen> screen;
  std::shared_ptr<FakeAudioSource::Control> audio;
  FakeClock clock;
  // The lookup pauses, apart from the fixture: a start attempt that timed out goes on pausing
  // on its own thread, and may outlive the test.
  struct PauseLog {
    // Guards both members below, which the test thread and a start attempt's thread can use at the
    // same time.
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> taken;
    std::function<void()> hook;  // runs inside every lookup pause
  };
  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard l(pauseLog->mutex);
    return pauseLog->taken;
  }
  void clearPauses() {
    std::lock_guard l(pauseLog->mutex);
    pauseLog->taken.clear();
  }
  void setPauseHook(std::function<void()> hook) {
    std::lock_guard l(pauseLog->mutex);
    pauseLog->hook = std::move(hook);
  }

  std::shared_ptr<PauseLog> pauseLog = std::make_shared<PauseLog>();
  std::vector<CaptureService::Frame> frames;
  std::vector<int> stops;
  std::unique_ptr<CaptureService> service;
};

TEST_F(CaptureServiceTest, FirstFrameAfterStartAndUpdateThenOnlyOnChangeAndNothingAfterStop) {
  service->showsCursor = false;
  service->start(0, 640, 480, 10, false);
  EXPECT_EQ(service->displayID(), 77u) << "0 means the main display; its real id is kept";
  // Runs the timers that are already due without moving the time.
  clock.advance(0ms);
  ASSERT_EQ(frames.size(), 1u) << "the first frame comes although nothing changed";
  EXPECT_EQ(frames[0].pixelBuffer->width(), 640);
  EXPECT_LE(uint64_t(frames[0].ptsNs), frames[0].arrivalNs);

  clock.advance(2s);
  EXPECT_EQ(frames.size(), 1u) << "a still screen delivers nothing more";

  screen->paint({10, 10, 5, 5}, 200, 0, 0);
  // One frame interval at 10 frames a second, so the frame has arrived whether or not it was held
  // back.
  clock.advance(100ms);
  EXPECT_EQ(frames.size(), 2u);
  clock.advance(1s);
  EXPECT_EQ(frames.size(), 2u);

  service->update(640, 480, 10, std::nullopt);
  clock.advance(100ms);
  ASSERT_EQ(frames.size(), 3u) << "an update always brings a frame";
  EXPECT_EQ(frames[2].pixelBuffer->width(), 638) << "second computation: 2 pixels smaller";

  service->stop();
  screen->paint({10, 10, 50, 50}, 0, 200, 0);
  clock.advance(1s);
  EXPECT_EQ(frames.size(), 3u);
  EXPECT_FALSE(service->isRunning());
  EXPECT_TRUE(stops.empty()) << "onStopped is not called for stop()";
}

TEST_F(CaptureServiceTest, NeverMoreThanFpsFramesASecond) {
  service->start(0, 320, 240, 10, false);
  for (int i = 0; i < 300; ++i) {  // damage every 10 ms for 3 s
    screen->paint({i % 600, 0, 10, 10}, uint8_t(i), 0, 0);
    clock.advance(10ms);
  }
  // Three seconds at 10 frames a second make 30 frames, plus the first one that comes without any
  // change.
  EXPECT_LE(frames.size(), 31u);
  EXPECT_GE(frames.size(), 29u) << "a busy screen is delivered at the full rate";
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_GE(frames[i].ptsNs, frames[i - 1].ptsNs);
}

TEST_F(CaptureServiceTest, ANewFrameRateAloneKeepsTheSizeAndChangesThePace) {
  service->start(0, 640, 480, 30, false);
  // Damages the screen every 10 ms for one second and returns how many frames that second added.
  auto busySecond = [&] {
    const size_t before = frames.size();
    for (int i = 0; i < 100; ++i) {  // damage every 10 ms
      screen->paint({i % 600, 0, 10, 10}, uint8_t(i), 0, 0);
      clock.advance(10ms);
    }
    return frames.size() - before;
  };
  EXPECT_GE(busySecond(), 29u);
  service->setFrameRate(10);
  const size_t atTen = busySecond();
  // The second may begin anywhere between two frames, so one more or one less than ten is
  // accepted.
  EXPECT_GE(atTen, 9u);
  EXPECT_LE(atTen, 11u);
  for (const auto& f : frames) EXPECT_EQ(f.pixelBuffer->width(), 640) << "the size changed with the frame rate";
  service->stop();
  service->setFrameRate(30);  // no stream: nothing to do
}

TEST_F(CaptureServiceTest, PointerMotionAndCursorChangesCountOnlyWhileTheCursorIsShown) {
  screen->movePointer(100, 100);
  service->start(0, 640, 480, 30, false);
  clock.advance(0ms);
  ASSERT_EQ(frames.size(), 1u);

  screen->movePointer(120, 100);
  // Longer than the 33 ms between frames at 30 a second, so pacing cannot be the reason for a
  // missing frame.
  clock.advance(50ms);
  EXPECT_EQ(frames.size(), 2u) << "pointer moved with the cursor shown";

  screen->setCursor({-1, -1, 3, 3, std::vector<uint32_t>(9, 0xFFFFFFFF), 5});
  clock.advance(50ms);
  EXPECT_EQ(frames.size(), 3u) << "the cursor's shape changed";

  // Changed while the stream runs; it must take effect without a restart or an update.
  service->showsCursor = false;
  screen->movePointer(300, 300);
  screen->setCursor({-2, -2, 5, 5, std::vector<uint32_t>(25, 0xFFFFFFFF), 6});
  clock.advance(200ms);
  EXPECT_EQ(frames.size(), 3u) << "without the cursor, pointer and shape are no reason for a frame";
}

// A change is grabbed when it is reported, held back only to one frame interval after the last
// frame; the clock stands still between the steps, so every grab below happens at an exact time.
TEST_F(CaptureServiceTest, AChangeIsGrabbedWhenReportedButNeverSoonerThanOneIntervalAfterTheLastFrame) {
  service->showsCursor = false;
  service->start(0, 320, 240, 10, false);  // one frame every 100 ms at most
  clock.advance(0ms);
  ASSERT_EQ(frames.size(), 1u);
  // Times are compared with the first frame, because the fake clock need not start at zero.
  const int64_t startNs = frames[0].ptsNs;
  auto msAfterStart = [&](const CaptureService::Frame& f) { return (f.ptsNs - startNs) / 1'000'000; };

  // Long after the last frame: grabbed at once, at the notice's own time.
  clock.advance(1234ms);
  screen->paint({10, 10, 5, 5}, 200, 0, 0);
  clock.advance(0ms);
  ASSERT_EQ(frames.size(), 2u) << "a change after a still period waits for nothing";
  EXPECT_EQ(msAfterStart(frames[1]), 1234);

  // 10 ms after that frame: held back to exactly one interval after it, not a moment longer.
  clock.advance(10ms);
  screen->paint({20, 20, 5, 5}, 0, 200, 0);
  // 10 + 89 = 99 ms after the frame at 1234 ms, one short of the interval. The next millisecond
  // makes the grab due, at 1334 ms.
  clock.advance(89ms);
  EXPECT_EQ(frames.size(), 2u) << "grabbed sooner than one interval after the last frame";
  clock.advance(1ms);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(msAfterStart(frames[2]), 1334);

  // A burst of changes within one interval: one frame, one interval after the last.
  for (int i = 0; i < 20; ++i) {
    screen->paint({i * 10, 40, 5, 5}, uint8_t(i), 0, 0);
    clock.advance(3ms);
  }
  clock.advance(100ms);
  ASSERT_EQ(frames.size(), 4u) << "a burst within one interval makes one frame";
  EXPECT_EQ(msAfterStart(frames[3]), 1434);
  clock.advance(1s);
  EXPECT_EQ(frames.size(), 4u);
}

TEST_F(CaptureServiceTest, AStillScreenCostsNoGrabAndNoTimer) {
  screen->movePointer(500, 400);  // inside the area, but the cursor is hidden
  service->showsCursor = false;
  service->start(0, 320, 240, 60, false);
  clock.advance(0ms);
  ASSERT_EQ(frames.size(), 1u);
  const int grabs = screen->grabs();
  // With no timer pending the service cannot be polling: it waits for the screen to report a
  // change.
  EXPECT_EQ(clock.pendingTimers(), 0u) << "a timer is waiting although nothing changed";
  clock.advance(10s);
  EXPECT_EQ(screen->grabs(), grabs);
  EXPECT_EQ(clock.pendingTimers(), 0u);

  // Pointer and cursor while the cursor is hidden are no change either, and wake nothing.
  screen->movePointer(510, 400);
  screen->setCursor({-1, -1, 3, 3, std::vector<uint32_t>(9, 0xFFFFFFFF), 2});
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(1s);
  EXPECT_EQ(screen->grabs(), grabs);
  EXPECT_EQ(frames.size(), 1u);
}

// Pointer motion and cursor-shape changes while the cursor is shown are paced like damage.
TEST_F(CaptureServiceTest, CursorNewsIsPacedLikeDamage) {
  // The argument makes each change a real one, since it gives the pointer a new position or the
  // cursor a new image.
  const struct {
    const char* what;
    std::function<void(int)> change;
  } cases[] = {
      {"pointer motion", [&](int i) { screen->movePointer(100 + i, 100); }},
      {"cursor shape", [&](int i) { screen->setCursor({-1, -1, 3, 3, std::vector<uint32_t>(9, 0xFF000000u + i), uint32_t(i)}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each pass starts its own stream, and the frame numbers below count from its first frame.
    frames.clear();
    screen->movePointer(100, 100);
    service->start(0, 640, 480, 20, false);  // 50 ms apart at least
    clock.advance(0ms);
    ASSERT_EQ(frames.size(), 1u);
    clock.advance(500ms);
    c.change(1);
    clock.advance(0ms);
    ASSERT_EQ(frames.size(), 2u) << "not grabbed at once after a still period";
    EXPECT_EQ(frames[1].ptsNs - frames[0].ptsNs, 500'000'000);
    // Made at the very time of the last frame, so it waits the full interval: nothing at 49 ms, a
    // frame at 50 ms.
    c.change(2);
    clock.advance(49ms);
    EXPECT_EQ(frames.size(), 2u);
    clock.advance(1ms);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].ptsNs - frames[1].ptsNs, 50'000'000);
    service->stop();
  }
}

TEST_F(CaptureServiceTest, DamageOutsideTheRegionWakesNothing) {
  service->start(0, 640, 480, 30, false);
  // On a 640x480 display this is the area from 0,0 to 320,240. The damage at 400,300 lies outside
  // it and the damage at 10,10 inside.
  service->update(640, 480, 30, RectD{0, 0, 0.5, 0.5});  // the top-left quadrant
  // Lets the frame brought by the update arrive first, so that the count taken next is stable.
  clock.advance(100ms);
  const size_t before = frames.size();
  screen->paint({400, 300, 20, 20}, 255, 0, 0);
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(1s);
  EXPECT_EQ(frames.size(), before);
  screen->paint({10, 10, 20, 20}, 255, 0, 0);
  clock.advance(0ms);
  EXPECT_EQ(frames.size(), before + 1);
}

TEST_F(CaptureServiceTest, CursorIsDrawnOnlyWhenShown) {
  screen->movePointer(100, 100);
  // The offset of -4 centres the 8x8 image on the pointer, so it covers the pixels from 96 to 103
  // in both directions and therefore the one sampled at 100,100.
  screen->setCursor({-4, -4, 8, 8, std::vector<uint32_t>(64, 0xFFFFFFFF), 1});  // opaque white
  service->start(0, 640, 480, 30, false);
  clock.advance(0ms);
  ASSERT_EQ(frames.size(), 1u);
  // In limited range white has a luma of 235 and black 16, so the second sample shows the
  // untouched background.
  EXPECT_EQ(sampleLuma(*frames[0].pixelBuffer, 100, 100), 235);
  EXPECT_EQ(sampleLuma(*frames[0].pixelBuffer, 300, 300), 16);

  service->showsCursor = false;
  // The update brings a new frame, which is needed to see that the cursor is gone from the
  // picture.
  service->update(640, 480, 30, std::nullopt);
  clock.advance(50ms);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(sampleLuma(*frames[1].pixelBuffer, 100, 100), 16);
}

TEST_F(CaptureServiceTest, RegionCropsTheDisplay) {
  paintQuadrants();
  service->start(0, 640, 480, 30, false);
  service->update(640, 480, 30, RectD{0.5, 0, 0.5, 0.5});  // the green quadrant
  EXPECT_EQ(service->region(), (RectD{0.5, 0, 0.5, 0.5}));
  // 640 was asked for, but the region has no more than 320 pixels to offer, and the size computed
  // second is 2 smaller again.
  EXPECT_EQ(service->outputWidth(), 318);   // capped at the region's 320 pixels, second computation
  EXPECT_EQ(service->outputHeight(), 238);
  clock.advance(0ms);
  ASSERT_FALSE(frames.empty());
  const auto& f = *frames.back().pixelBuffer;
  // BT.709 limited range: pure green has Y = 16 + 219 x 0.7152.
  EXPECT_NEAR(*sampleLuma(f, 10, 10), 173, 1);
  // Samples near the opposite corner as well, so a crop that reached into a neighbouring quadrant
  // would show.
  EXPECT_NEAR(*sampleLuma(f, f.width() - 10, f.height() - 10), 173, 1);
}

TEST_F(CaptureServiceTest, ServerGoneStopsTheStreamOnce) {
  service->start(0, 320, 240, 30, false);
  clock.advance(0ms);
  screen->loseConnection();
  clock.advance(1s);
  EXPECT_EQ(stops, (std::vector<int>{CaptureService::kServerGone}));
  EXPECT_FALSE(service->isRunning());
  clock.advance(1s);
  // A stop after the loss must not report the end again; the single entry in stops stays the only
  // one.
  service->stop();
  EXPECT_EQ(stops.size(), 1u);
  EXPECT_EQ(frames.size(), 1u);
}

TEST_F(CaptureServiceTest, DisplayLookupRetriesThenFails) {
  try {
    service->start(999, 320, 240, 30, false);
    // Reached if start returns without throwing, which would otherwise let the test pass with none
    // of its checks run.
    FAIL() << "started";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.domain(), "CaptureService");
    EXPECT_EQ(e.code(), CaptureService::kDisplayNotFound);
    EXPECT_STREQ(e.what(), "display 999 not found");
  }
  EXPECT_EQ(screen->displayReads(), 10);
  // Ten reads have nine pauses between them, with none after the last read.
  EXPECT_EQ(pauses(), std::vector<std::chrono::milliseconds>(9, 300ms));
  EXPECT_FALSE(service->isRunning());

  clearPauses();
  // The first three reads find nothing and the fourth succeeds, which makes three pauses.
  screen->hideDisplaysFor(3);
  service->start(77, 320, 240, 30, false);
  EXPECT_EQ(pauses().size(), 3u) << "a display that shows up late is found";
  EXPECT_TRUE(service->isRunning());
}

TEST_F(CaptureServiceTest, UpdateWithoutAStreamChangesNothing) {
  service->update(800, 600, 30, RectD{0.5, 0.5, 0.5, 0.5});
  // Without a stream the update stores neither the region nor a size, and there is nothing kept
  // for the next start.
  EXPECT_EQ(service->region(), capture_sizing::kWholeRegion);
  EXPECT_EQ(service->outputWidth(), 0);
  service->start(0, 640, 480, 30, false);
  service->stop();
  service->update(800, 600, 30, RectD{0.5, 0.5, 0.5, 0.5});
  EXPECT_EQ(service->region(), capture_sizing::kWholeRegion);
  // Still the size from the start; the ignored updates must not count as computations, or the next
  // start would not be the second.
  EXPECT_EQ(service->outputWidth(), 640);
  service->start(0, 640, 480, 30, false);
  EXPECT_EQ(service->outputWidth(), 638) << "only computations count: start, start";
}

TEST_F(CaptureServiceTest, StartPastItsDeadlineTimesOutAndTheLateStreamNeverRuns) {
  // Blocks the opening of the screen, so the attempt is stuck in its first step when the deadline
  // passes.
  screen->holdOpens();
  try {
    service->start(0, 320, 240, 30, true);
    FAIL() << "started";
  } catch (const ServiceError& e) {
    EXPECT_TRUE(CaptureService::isTimedOut(e));
    // The text names eight seconds whatever the deadline is; the fixture's is 200 ms.
    EXPECT_STREQ(e.what(), "画面の取り込み開始が8秒以内に完了しませんでした");
  }
  screen->release();
  // Waits in real time, up to 100 x 5 ms, until the abandoned attempt has gone on to read the
  // displays. Without this the checks below could pass before it had a chance to start anything.
  for (int i = 0; i < 100 && screen->displayReads() == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  clock.advance(1s);
  EXPECT_FALSE(service->isRunning());
  EXPECT_TRUE(frames.empty());

  // Within the deadline the same start succeeds.
  service->start(0, 320, 240, 30, true);
  EXPECT_TRUE(service->isRunning());
}

// Every step of a start attempt lies inside its deadline: the window search and the system
// audio's connection too. A step that is still busy when the deadline passes leaves the start
// timed out, and what it starts later never runs.
TEST_F(CaptureServiceTest, EveryStepOfAStartIsBoundByItsDeadline) {
  // The gate opens once and stays open; the timed-out search holds it to the end.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
  };
  // Shared, because the thread of the abandoned search may still be holding it when the test
  // returns.
  auto gate = std::make_shared<Gate>();
  auto waitAtGate = [gate] {
    std::unique_lock l(gate->mutex);
    gate->changed.wait(l, [&] { return gate->open; });
  };
  const struct {
    const char* step;
    std::function<void()> hold;
  } cases[] = {
      {"the window search", [&] {
         service->setExcludedWindows({99});  // never found: the search pauses between its tries
         setPauseHook(waitAtGate);
       }},
      {"the system audio", [&] {
         service->capturesAudio = true;
         audio->hold();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    c.hold();
    // Runs the start on its own thread, so that the test can notice a start that never returns.
    auto started = std::async(std::launch::async, [&] {
      try {
        service->start(0, 320, 240, 30, true);
      } catch (const ServiceError& e) {
        // True for a timeout alone; another error or a start that succeeds gives false and fails
        // the check below.
        return CaptureService::isTimedOut(e);
      }
      return false;
    });
    // The result is kept and asserted only after the gate and the audio are released. The future's
    // destructor waits for its thread, so leaving the test with the step still held could hang it.
    const bool returned = started.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    {
      std::lock_guard l(gate->mutex);
      gate->open = true;
    }
    gate->changed.notify_all();
    audio->release();
    ASSERT_TRUE(returned) << "the start waited for the held step past its deadline";
    EXPECT_TRUE(started.get()) << "the start must time out";
    // The attempt finishes in the background; whatever it started is released, never run.
    std::unique_lock l(audio->mutex);
    // Waits until each audio source the attempt started has been ended again. If it started none,
    // the two counts are equal from the beginning.
    EXPECT_TRUE(audio->changed.wait_for(l, std::chrono::minutes(1), [&] { return audio->ends == audio->starts; }));
    EXPECT_FALSE(audio->sink);
    // Released before the clock runs the service again, since the fake audio shares this mutex.
    l.unlock();
    clock.advance(1s);
    EXPECT_FALSE(service->isRunning());
    EXPECT_TRUE(frames.empty());
    // Puts the settings back, so that the next case is held up by its own step and by nothing
    // else.
    setPauseHook(nullptr);
    service->setExcludedWindows({});
    service->capturesAudio = false;
  }
}

TEST_F(CaptureServiceTest, AudioBlocksArriveOnTheAudioQueueUntilStop) {
  std::promise<std::string> first;
  int calls = 0;
  service->onAudio = [&](const CaptureService::AudioBuffer& b) {
    // The promise is set by the first block alone, because setting it a second time would throw.
    if (calls++ == 0) first.set_value(std::to_string(b.frames) + "@" + std::to_string(b.sampleRate));
  };
  service->capturesAudio = true;
  service->start(0, 320, 240, 30, false);
  AudioBlock block;
  block.frames = 480;
  // 960 samples for 480 frames, two channels for each frame.
  block.samples.assign(960, 0.25f);
  audio->push(block);
  auto f = first.get_future();
  // Waits in real time, as the block arrives on the audio queue and not through the fake clock.
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(f.get(), "480@48000");
  service->stop();
  audio->push(block);
  // Gives a block pushed after the stop time to arrive wrongly, so that the count of one means
  // something.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls, 1);
}

TEST_F(CaptureServiceTest, AudioThatCannotStartIsAnAudioFailure) {
  audio->fail = true;
  service->capturesAudio = true;
  try {
    service->start(0, 320, 240, 30, false);
    FAIL() << "started";
  } catch (const ServiceError& e) {
    EXPECT_TRUE(CaptureService::isAudioFailure(e));
  }
  // The screen part could have run by itself, but an audio failure must fail the whole start and
  // leave no stream behind.
  EXPECT_FALSE(service->isRunning());
}

TEST_F(CaptureServiceTest, ExcludedWindowsAreLookedForAndNeverHideAnything) {
  service->setExcludedWindows({5, 6});
  EXPECT_EQ(service->excludedWindowIDs(), (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(screen->opens(), 0) << "while idle the list is only stored";

  screen->setWindows({{5, 1, true, 0}, {6, 1, true, 1}});
  service->start(0, 320, 240, 30, false);
  EXPECT_TRUE(pauses().empty()) << "windows that exist are found on the first attempt";

  service->setExcludedWindows({5, 5, 9});  // 9 does not exist; 5 twice counts once
  // Window 9 is never found, so the search gives up after five pauses. It does not throw, and the
  // stream goes on to deliver its first frame.
  EXPECT_EQ(pauses(), std::vector<std::chrono::milliseconds>(5, 200ms));
  clock.advance(0ms);
  EXPECT_EQ(frames.size(), 1u);
}

TEST_F(CaptureServiceTest, StopFromInsideOnFrameDoesNotDeadlock) {
  service->onFrame = [this](const CaptureService::Frame& f) {
    frames.push_back(f);
    // Runs inside the delivery of a frame, so stop must not wait for that same delivery to finish.
    service->stop();
  };
  service->start(0, 320, 240, 30, false);
  clock.advance(0ms);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_FALSE(service->isRunning());
}

}  // namespace
}  // namespace tavrin
