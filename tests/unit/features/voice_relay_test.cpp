// The voice relay's talk state machine, FIFO, reader watch and microphone relay, driven through
// a fake sound server and a fake clock that fires on the relay's queue.
#include "features/voice_relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "platform/fake/fake_audio_system.h"
#include "platform/fake/fake_clock.h"
#include "unit/hostcore/log_capture.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// The id of the sink the talk audio is played into, and the one whose readers the tests switch on
// and off.
constexpr const char* kBlackHole = "blackhole";

// Recognisable audio: every sample of chunk `mark` holds `mark`.
std::string pcm(uint8_t mark, size_t bytes = 640) {
  // Sets the low byte of each 16-bit little-endian sample, so mark 5 gives the bytes 5, 0. Marks
  // must not be 0, because playOut takes a buffer of zeros as the end of the audio.
  std::string out(bytes, '\0');
  for (size_t i = 0; i < bytes; i += 2) out[i] = char(mark);
  return out;
}

// One FakeClock is both the relay's time source and its timers. The relay works on its own queue,
// so the helpers drain that queue before they return and a test sees the finished effect of each
// step. Key presses and state reports land in one list of strings, which makes their relative
// order testable.
class VoiceRelayTest : public testing::Test {
 protected:
  void SetUp() override {
    // Carries the device name the relay needs; without this sink a press is refused with
    // kDeviceMissing.
    audio->addSink({1, kBlackHole, voice_texts::kDeviceName, ""});
    audio->addSink({0, "speakers", "Built-in", ""});
    audio->setDefaultInput(AudioInput{"mic", "Microphone", ""});
    relay = VoiceRelay::create({audio, &clock, &clock});
    VoiceRelay::Callbacks callbacks;
    callbacks.pressFn = [this](bool down) { record(down ? "fn down" : "fn up"); };
    callbacks.tapEscape = [this] { record("escape"); };
    callbacks.onState = [this](bool active, uint32_t seq, const std::string& error) {
      record("state " + std::to_string(active) + " " + std::to_string(seq) +
             (error.empty() ? "" : " " + error));
    };
    relay->setCallbacks(callbacks);
    settle();
  }

  // Left to member order, events and mutex would be destroyed before the relay whose callbacks use
  // them.
  void TearDown() override { relay.reset(); }

  void record(const std::string& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  std::vector<std::string> takeEvents() {
    // Must come before the lock: a callback on the queue takes the same mutex in record, so
    // waiting for the queue while holding it would deadlock.
    settle();
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  // Runs what the relay has queued so far.
  void settle() { relay->queue().sync([] {}); }
  void advance(std::chrono::steady_clock::duration by) {
    // Timers fire inside clock.advance, so running it on the queue keeps them in line with the
    // relay's other work. The settle afterwards runs whatever those timers queued.
    relay->queue().sync([&] { clock.advance(by); });
    settle();
  }
  // A reader shows up (or goes) and the watch has looked.
  void setReader(bool reading) {
    audio->setReader(kBlackHole, reading);
    // The watch notices a reader by looking at intervals, so the change needs some time to count.
    // These 50 ms are part of a test's timeline and must be added to its other steps.
    advance(50ms);
  }

  // lastIndex matters for UP, where it names the final chunk of the talk: UP with 9 means that
  // chunk 9 is the last to expect.
  void ptt(KVLVoicePtt::Action action, uint32_t seq, uint32_t lastIndex = 0) {
    KVLVoicePtt m;
    m.set_action(action);
    m.set_seq(seq);
    m.set_last_index(lastIndex);
    relay->ptt(m);
    settle();
  }
  void chunk(uint32_t seq, uint32_t index, const std::string& bytes) {
    KVLVoiceChunk m;
    m.set_seq(seq);
    m.set_index(index);
    m.set_pcm(bytes);
    relay->chunk(m);
    settle();
  }
  // Takes buffers out of the playback until one is pure silence; returns the audio before it.
  std::string playOut() {
    // Takes whole buffers, and the silent one that ends the loop is used up as well. Returns an
    // empty string when nothing is playing or the audio is still held back.
    std::string played;
    while (auto buffer = audio->pullOutput()) {
      if (buffer->find_first_not_of('\0') == std::string::npos) break;
      played += *buffer;
    }
    settle();
    return played;
  }

  std::shared_ptr<FakeAudioSystem> audio = std::make_shared<FakeAudioSystem>();
  FakeClock clock;
  std::shared_ptr<VoiceRelay> relay;
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST_F(VoiceRelayTest, TalkWithReaderPlaysTheChunksAndReleasesFnAQuarterSecondAfterTheDrain) {
  advance(1s);  // the watch's first look
  setReader(true);
  test::LogCapture log;
  ptt(KVLVoicePtt::DOWN, 7);
  EXPECT_THAT(takeEvents(), ElementsAre("fn down", "state 1 7"));
  EXPECT_TRUE(audio->playing());
  EXPECT_EQ(audio->playingInto(), kBlackHole);

  std::string sent;
  for (uint32_t i = 0; i < 10; ++i) {
    chunk(7, i, pcm(uint8_t(i + 1)));
    sent += pcm(uint8_t(i + 1));
  }
  ptt(KVLVoicePtt::UP, 7, 9);
  // A whole second does not end the talk, since the ten chunks have not been pulled from the
  // output yet.
  advance(1s);
  EXPECT_THAT(takeEvents(), IsEmpty()) << "audio still waiting to be played";

  EXPECT_EQ(playOut(), sent);
  // The quarter second counts from the moment the audio ran out: nothing has happened at 240 ms,
  // and the key is up by 260 ms.
  advance(240ms);
  EXPECT_THAT(takeEvents(), IsEmpty());
  advance(20ms);
  EXPECT_THAT(takeEvents(), ElementsAre("fn up", "state 0 7"));
  // Ten chunks of 640 bytes are reported as 0.2 s, which makes one chunk 20 ms long.
  EXPECT_THAT(log.text(), HasSubstr("voice: remote end seq=7 (離した) audio 0.2 s"));
}

TEST_F(VoiceRelayTest, PlaybackLongerThanTheEndWaitIsNotCutOff) {
  advance(1s);
  setReader(true);
  ptt(KVLVoicePtt::DOWN, 1);
  takeEvents();
  // Ten seconds of audio arrive in one go; the release comes at once.
  for (uint32_t i = 0; i < 10; ++i) chunk(1, i, pcm(uint8_t(i + 1), VoiceRelay::kBytesPerSecond));
  ptt(KVLVoicePtt::UP, 1, 9);
  // The server plays 20 ms buffers in real time.
  for (int i = 0; i < 300; ++i) {  // 6 s of playing
    audio->pullOutput();
    advance(20ms);
  }
  EXPECT_THAT(takeEvents(), IsEmpty()) << "the 5 s end wait cut the playback off";
  // Ten seconds were sent and 300 buffers of 20 ms, or six seconds, were pulled, so four seconds
  // must remain.
  EXPECT_EQ(playOut().size(), 4 * VoiceRelay::kBytesPerSecond);
  advance(300ms);
  EXPECT_THAT(takeEvents(), ElementsAre("fn up", "state 0 1"));
}

TEST_F(VoiceRelayTest, MissingChunksEndTheTalkFiveSecondsAfterRelease) {
  struct Case {
    const char* name;
    std::vector<uint32_t> indexes;
    uint32_t last;
    // True when the final chunk never arrives, so that nothing but the five second wait can end
    // the talk.
    bool waitsForEndWait;
  };
  const Case cases[] = {
      {"last chunk lost", {0, 1, 2, 3, 4, 5, 6, 7, 8}, 9, true},
      {"a gap before the last one does not hold the end", {10, 12}, 12, false},
  };
  advance(1s);
  setReader(true);
  uint32_t seq = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    ++seq;
    ptt(KVLVoicePtt::DOWN, seq);
    for (uint32_t i : c.indexes) chunk(seq, i, pcm(1));
    ptt(KVLVoicePtt::UP, seq, c.last);
    playOut();
    // Longer than the quarter second after the drain. The talk with chunks 10 and 12 has ended by
    // now, because its announced last chunk came even though 11 is missing.
    advance(300ms);
    if (c.waitsForEndWait) {
      EXPECT_THAT(takeEvents(), ElementsAre("fn down", "state 1 " + std::to_string(seq)));
      // Together with the 300 ms above this is 4900 ms after the release; the next step passes
      // 5000 ms.
      advance(4600ms);
      EXPECT_THAT(takeEvents(), IsEmpty());
      advance(200ms);
      EXPECT_THAT(takeEvents(), ElementsAre("fn up", "state 0 " + std::to_string(seq)));
      EXPECT_THAT(log.text(), HasSubstr("(終わりの声が届かない)"));
    } else {
      EXPECT_THAT(takeEvents(), ElementsAre("fn down", "state 1 " + std::to_string(seq), "fn up",
                                            "state 0 " + std::to_string(seq)));
    }
  }
}

TEST_F(VoiceRelayTest, AudioHeldUntilAReaderAppearsPlaysFirst) {
  advance(1s);
  ptt(KVLVoicePtt::DOWN, 3);
  chunk(3, 0, pcm(1));
  chunk(3, 1, pcm(2));
  EXPECT_EQ(playOut(), "") << "nothing plays before a reader records";
  advance(750ms);
  setReader(true);  // 0.8 s after the press
  chunk(3, 2, pcm(3));
  // Chunks 0 and 1 were held back and must come out ahead of chunk 2, which arrived when the
  // reader was already there.
  EXPECT_EQ(playOut(), pcm(1) + pcm(2) + pcm(3));
  ptt(KVLVoicePtt::UP, 3, 2);
  advance(300ms);
  EXPECT_THAT(takeEvents(), ElementsAre("fn down", "state 1 3", "fn up", "state 0 3"));
}

TEST_F(VoiceRelayTest, WithoutAReaderTheAudioPlaysAfterTwoSecondsWithAHint) {
  advance(1s);
  ptt(KVLVoicePtt::DOWN, 4);
  chunk(4, 0, pcm(9));
  advance(1900ms);
  EXPECT_EQ(playOut(), "");
  // Completes the two seconds since the press. The hint is a second state report with the same
  // number and the talk still active, so the key stays down.
  advance(100ms);
  EXPECT_THAT(takeEvents(), ElementsAre("fn down", "state 1 4",
                                        std::string("state 1 4 ") + voice_texts::kNoReader));
  EXPECT_EQ(playOut(), pcm(9));
}

TEST_F(VoiceRelayTest, WithoutTheDeviceNoKeyIsPressed) {
  audio->removeSink(kBlackHole);
  ptt(KVLVoicePtt::DOWN, 5);
  // The refusal is a single inactive state, with no "fn down" before it.
  EXPECT_THAT(takeEvents(), ElementsAre(std::string("state 0 5 ") + voice_texts::kDeviceMissing));
  chunk(5, 0, pcm(1));
  ptt(KVLVoicePtt::UP, 5, 0);
  // Runs past the five second end wait, so a late key release from the refused talk would show up
  // here.
  advance(6s);
  EXPECT_THAT(takeEvents(), IsEmpty());
  EXPECT_FALSE(audio->playing());
}

TEST_F(VoiceRelayTest, CancelTapsEscapeBeforeReleasingFnAndStaleSequencesAreIgnored) {
  advance(1s);
  setReader(true);
  ptt(KVLVoicePtt::DOWN, 4);
  ptt(KVLVoicePtt::DOWN, 5);  // a new press finishes the running talk first
  EXPECT_THAT(takeEvents(),
              ElementsAre("fn down", "state 1 4", "fn up", "state 0 4", "fn down", "state 1 5"));
  // Talk 4 has ended, so its cancel, release and chunk must neither end talk 5 nor be heard in it.
  ptt(KVLVoicePtt::CANCEL, 4);
  ptt(KVLVoicePtt::UP, 4, 0);
  chunk(4, 0, pcm(1));
  EXPECT_THAT(takeEvents(), IsEmpty());
  EXPECT_EQ(playOut(), "");
  ptt(KVLVoicePtt::CANCEL, 5);
  // Escape has to come while fn is still held down, hence the strict order.
  EXPECT_THAT(takeEvents(), ElementsAre("escape", "fn up", "state 0 5"));
}

TEST_F(VoiceRelayTest, ARunningTalkEndsWithTheSessionAndAtTheTalkLimit) {
  advance(1s);
  setReader(true);
  test::LogCapture log;
  ptt(KVLVoicePtt::DOWN, 1);
  // Called without settle; takeEvents drains the queue before it reads the events.
  relay->sessionEnded();
  EXPECT_THAT(takeEvents(), ElementsAre("fn down", "state 1 1", "fn up", "state 0 1"));
  ptt(KVLVoicePtt::DOWN, 2);
  // One second short of the 120 second limit, which the next step reaches.
  advance(119s);
  EXPECT_THAT(takeEvents(), ElementsAre("fn down", "state 1 2"));
  advance(1s);
  EXPECT_THAT(takeEvents(), ElementsAre("fn up", "state 0 2"));
  EXPECT_THAT(log.text(), HasSubstr("(接続が切れた)"));
  EXPECT_THAT(log.text(), HasSubstr("(上限（120 秒）)"));
}

TEST_F(VoiceRelayTest, AReleaseWhoseChunkNeverComesEndsByTheEndWait) {
  advance(1s);
  test::LogCapture log;
  ptt(KVLVoicePtt::DOWN, 8);  // no reader: the talk waits for one
  ptt(KVLVoicePtt::UP, 8, 0);
  advance(4900ms);
  // The hint about the missing reader arrives within these 4.9 s, so the list is not empty and
  // only the key release is ruled out.
  EXPECT_THAT(takeEvents(), Not(testing::Contains("fn up")));
  advance(200ms);
  EXPECT_THAT(takeEvents(), ElementsAre("fn up", "state 0 8"));
  EXPECT_THAT(log.text(), HasSubstr("(終わりの声が届かない)"));
}

TEST_F(VoiceRelayTest, AShortPressWhoseOnlyChunkComesAfterTheReleaseIsPlayed) {
  struct Case {
    const char* name;
    bool reader;
    std::chrono::milliseconds chunkAfter;  // after the release
  };
  const Case cases[] = {{"no reader, chunk before the drain wait", false, 100ms},
                        {"no reader, chunk after the drain wait", false, 1s},
                        {"reader, chunk after the drain wait", true, 1s}};
  advance(1s);
  uint32_t seq = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++seq;
    setReader(c.reader);
    ptt(KVLVoicePtt::DOWN, seq);
    // Announces chunk 0 as the last one before it was sent. The talk must therefore stay open,
    // although there is no audio left to play.
    ptt(KVLVoicePtt::UP, seq, 0);
    advance(c.chunkAfter);
    chunk(seq, 0, pcm(5));
    // With the chunk sent one second after the release, three of the five seconds have passed
    // here.
    advance(2s);  // the reader wait has let held audio go; the end wait is still running
    EXPECT_THAT(takeEvents(), Not(testing::Contains("fn up")));
    EXPECT_EQ(playOut(), pcm(5));
    advance(300ms);
    EXPECT_THAT(takeEvents(), ElementsAre("fn up", "state 0 " + std::to_string(seq)));
  }
}

TEST_F(VoiceRelayTest, OddLengthChunksDoNotShiftLaterSamples) {
  advance(1s);
  setReader(true);
  ptt(KVLVoicePtt::DOWN, 2);
  // Samples 0x0201, 0x0403, 0x0605, 0x0807 split at odd places, each piece played at once.
  const std::string audioBytes = "\x01\x02\x03\x04\x05\x06\x07\x08";
  std::vector<uint16_t> played;
  // The pieces are 01 02 03, 04 05 and 06 07 08. The first ends in the middle of a sample, so its
  // byte 03 has to be kept and joined with 04 from the second; dropping or padding it would shift
  // all that follows.
  for (auto [index, at, length] : {std::tuple{0u, 0u, 3u}, {1u, 3u, 2u}, {2u, 5u, 3u}}) {
    chunk(2, index, audioBytes.substr(at, length));
    const std::string buffer = audio->pullOutput().value_or("");
    for (size_t i = 0; i + 1 < buffer.size(); i += 2) {
      const uint16_t sample = uint8_t(buffer[i]) | uint8_t(buffer[i + 1]) << 8;
      // Zero samples are the silence that fills up a buffer, not part of the test audio.
      if (sample != 0) played.push_back(sample);
    }
  }
  EXPECT_THAT(played, ElementsAre(0x0201, 0x0403, 0x0605, 0x0807));
}

TEST_F(VoiceRelayTest, AudioBeyondTheTalkLimitDropsTheOldestWithOneLogLine) {
  advance(1s);
  test::LogCapture log;
  ptt(KVLVoicePtt::DOWN, 6);  // no reader yet: everything is held
  // 122 chunks of one second against a limit of 120 seconds. The marks run from 1 to 122 and never
  // reach 0, which playOut would read as silence.
  for (uint32_t i = 0; i < 122; ++i) chunk(6, i, pcm(uint8_t(i % 250 + 1), VoiceRelay::kBytesPerSecond));
  setReader(true);
  const std::string played = playOut();
  EXPECT_EQ(played.size(), VoiceRelay::kMaxBufferedBytes);
  // Chunks 0 and 1 are gone, so the audio starts with chunk 2, which holds mark 3.
  EXPECT_EQ(played.substr(0, 4), pcm(3, 4)) << "the two oldest seconds are dropped";
  const std::string text = log.text();
  const auto first = text.find("oldest dropped");
  ASSERT_NE(first, std::string::npos);
  // Two chunks are dropped, yet the log line must appear once.
  EXPECT_EQ(text.find("oldest dropped", first + 1), std::string::npos);
}

TEST_F(VoiceRelayTest, TheOutputClosesAfterFiveIdleSecondsAndReopensForTheNextTalk) {
  advance(1s);
  setReader(true);
  ptt(KVLVoicePtt::CANCEL, 0);
  ptt(KVLVoicePtt::DOWN, 1);
  ptt(KVLVoicePtt::CANCEL, 1);
  // The microphone relay does not restart after a talk until the reader changes, so nothing uses
  // the output while the five idle seconds pass.
  advance(4900ms);
  EXPECT_TRUE(audio->playing());
  advance(200ms);
  EXPECT_FALSE(audio->playing());
  ptt(KVLVoicePtt::DOWN, 2);
  EXPECT_TRUE(audio->playing());
}

TEST_F(VoiceRelayTest, WithoutAnOutputTheTalkEndsByTheEndWait) {
  audio->setDefaultInput(std::nullopt);  // no microphone relay to open the output
  advance(1s);
  setReader(true);
  // The output fails to open, so the chunk is never played and the quarter second after a drain
  // cannot end the talk. The key still goes down and the state still says active.
  audio->failNext("play");
  ptt(KVLVoicePtt::DOWN, 1);
  chunk(1, 0, pcm(1));
  ptt(KVLVoicePtt::UP, 1, 0);
  advance(4900ms);
  EXPECT_THAT(takeEvents(), ElementsAre("fn down", "state 1 1"));
  advance(200ms);
  EXPECT_THAT(takeEvents(), ElementsAre("fn up", "state 0 1"));
}

// --- The microphone relay ------------------------------------------------------------------

TEST_F(VoiceRelayTest, TheMicrophonePlaysOnlyWhileAReaderRecordsAndNoTalkRuns) {
  advance(1s);
  EXPECT_FALSE(audio->recording());
  setReader(true);
  ASSERT_TRUE(audio->recording());
  EXPECT_EQ(audio->recordingFrom(), "mic");
  EXPECT_TRUE(audio->feedInput(pcm(7)));
  settle();
  EXPECT_EQ(playOut(), pcm(7));

  // A reader that drops out for less than 0.3 s keeps the relay.
  setReader(false);
  // With the 50 ms inside setReader the reader is gone for about 250 ms, less than the 0.3 s
  // allowed.
  advance(200ms);
  setReader(true);
  advance(1s);
  EXPECT_TRUE(audio->recording());

  // A talk stops it at once and plays only the device's audio.
  audio->feedInput(pcm(7));
  ptt(KVLVoicePtt::DOWN, 3);
  EXPECT_FALSE(audio->recording());
  chunk(3, 0, pcm(3));
  EXPECT_EQ(playOut(), pcm(3));
  ptt(KVLVoicePtt::UP, 3, 0);
  advance(300ms);
  EXPECT_FALSE(audio->recording()) << "restarts only at the next reader change";

  setReader(false);
  setReader(true);
  EXPECT_TRUE(audio->recording());
  setReader(false);
  // The 0.3 s count from the look that found the reader gone, at the end of setReader. 250 ms
  // later the microphone still records, and 350 ms later it has stopped.
  advance(250ms);
  EXPECT_TRUE(audio->recording());
  advance(100ms);
  EXPECT_FALSE(audio->recording());
}

TEST_F(VoiceRelayTest, NoMicrophoneRelayFromTheDeviceItselfOrWithoutAnInput) {
  // The third field of an AudioInput names the output it monitors. Recording the monitor of the
  // relay's own sink would feed its playback back into itself.
  const std::optional<AudioInput> inputs[] = {
      AudioInput{std::string(kBlackHole) + ".monitor", "Monitor of BlackHole 2ch", kBlackHole},
      std::nullopt};
  advance(1s);
  for (const auto& input : inputs) {
    test::LogCapture log;
    audio->setDefaultInput(input);
    setReader(true);
    EXPECT_FALSE(audio->recording());
    EXPECT_THAT(log.text(), HasSubstr("voice: default input is BlackHole or missing → no mic relay"));
    // Takes the reader away so that the next pass has a new reader change to react to.
    setReader(false);
  }
}

TEST_F(VoiceRelayTest, TheMicrophoneIsNeverTheMonitorOfAnOutput) {
  const AudioInput speakersMonitor{"speakers.monitor", "Monitor of Built-in", "speakers"};
  const AudioInput blackHoleMonitor{std::string(kBlackHole) + ".monitor",
                                    "Monitor of BlackHole 2ch", kBlackHole};
  const AudioInput usb{"usb", "USB Microphone", ""};
  struct Case {
    const char* name;
    std::optional<AudioInput> defaultInput;
    std::vector<AudioInput> others;
    std::string recordsFrom;  // empty: no relay
  };
  const Case cases[] = {
      {"no capture device: the default input is the speakers' monitor", speakersMonitor,
       {blackHoleMonitor}, ""},
      {"a monitor as default, a microphone besides", speakersMonitor, {blackHoleMonitor, usb},
       "usb"},
      {"no default input, a microphone besides", std::nullopt, {speakersMonitor, usb}, "usb"},
  };
  advance(1s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    audio->setDefaultInput(c.defaultInput);
    audio->setOtherInputs(c.others);
    setReader(true);
    EXPECT_EQ(audio->recording() ? audio->recordingFrom() : "", c.recordsFrom);
    if (c.recordsFrom.empty()) {
      EXPECT_THAT(log.text(),
                  HasSubstr("voice: no microphone, only the monitors of outputs → no mic relay"));
    }
    setReader(false);
    // Passes the 0.3 s allowance, so a microphone relay started in this case has stopped before
    // the next one begins.
    advance(300ms);
  }
}

TEST_F(VoiceRelayTest, AFailedMicrophoneStartLeavesTheRelayOff) {
  advance(1s);
  audio->failNext("record");
  test::LogCapture log;
  setReader(true);
  EXPECT_FALSE(audio->recording());
  EXPECT_THAT(log.text(), HasSubstr("voice: mic start failed: refused"));
  ptt(KVLVoicePtt::DOWN, 1);
  // The microphone and the talk are independent: a refused recording does not keep the next press
  // from working.
  EXPECT_THAT(takeEvents(), ElementsAre("fn down", "state 1 1"));
}

}  // namespace
}  // namespace tavrin
