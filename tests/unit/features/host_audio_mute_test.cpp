// Host audio mute against a fake sound server: what is muted or turned down, what is saved in
// the settings and put back, following the default output, and the start-up restore.
#include "features/host_audio_mute.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/fake/fake_audio_system.h"
#include "platform/fake/manual_runner.h"
#include "unit/hostcore/log_capture.h"

namespace tavrin {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using Saved = HostAudioMute::Saved;

// Each test starts with two sinks, index 4 and 9, and speakers as the default. The fake server,
// the runner and the settings belong to the fixture, so they outlive any single HostAudioMute
// object built on them.
class HostAudioMuteTest : public testing::Test {
 protected:
  void SetUp() override {
    audio->addSink({4, "speakers", "Speakers", ""});
    audio->addSink({9, "headphones", "Headphones", ""});
    audio->setDefaultSink("speakers");
  }
  // Calling this twice in one test plays a restart of the host: the new object learns of the old
  // one only through the settings and the state of the fake server.
  std::shared_ptr<HostAudioMute> make() {
    auto mute = std::make_shared<HostAudioMute>(audio, main);
    mute->useSettings(&settings);
    return mute;
  }
  // Nullopt means either no record or one that decode refuses, so tests that need the key to be
  // gone ask settings.contains instead.
  std::optional<Saved> stored() {
    auto data = settings.getBytes(HostAudioMute::kSavedKey);
    return data ? HostAudioMute::decode(*data) : std::nullopt;
  }

  std::shared_ptr<FakeAudioSystem> audio = std::make_shared<FakeAudioSystem>();
  ManualTaskRunner main;  // the main queue, drained by the test
  SettingsStore settings{"com.tavrinremote.host"};  // in this test's own temporary home
};

TEST_F(HostAudioMuteTest, MutingRoutesTheCaptureFirstAndTurningOffPutsTheOutputBack) {
  auto mute = make();
  mute->set(true);
  // ElementsAre checks the order too: the route that keeps the stream's sound apart has to stand
  // before the output goes silent.
  EXPECT_THAT(audio->actions(), ElementsAre("watch", "route speakers", "mute speakers 1"));
  EXPECT_EQ(audio->muteOf("speakers"), true);
  // 0u is the mute state found before the change. The volumes are nullopt because the mute switch
  // was enough.
  EXPECT_EQ(stored(), (Saved{4, "speakers", 0u, std::nullopt}));

  audio->clearActions();
  mute->set(true);  // same output: nothing new
  EXPECT_THAT(audio->actions(), IsEmpty());

  mute->set(false);
  // The watch ends before the route, because taking the route down makes the server report a
  // change of the default output.
  EXPECT_THAT(audio->actions(), ElementsAre("unwatch", "end route", "mute speakers 0"));
  EXPECT_EQ(audio->muteOf("speakers"), false);
  EXPECT_FALSE(settings.contains(HostAudioMute::kSavedKey));
  EXPECT_FALSE(audio->watching());
}

TEST_F(HostAudioMuteTest, AnOutputThatWasMutedStaysMuted) {
  audio->removeSink("speakers");
  audio->addSink({4, "speakers", "Speakers", ""}, {true, {}});
  auto mute = make();
  mute->set(true);
  // The record keeps the state that was found, here 1, so turning off leaves the output muted
  // instead of blindly unmuting it.
  EXPECT_EQ(stored(), (Saved{4, "speakers", 1u, std::nullopt}));
  mute->set(false);
  EXPECT_EQ(audio->muteOf("speakers"), true);
}

TEST_F(HostAudioMuteTest, ANewDefaultOutputIsMutedAndTheOldOnePutBack) {
  auto mute = make();
  mute->set(true);
  audio->clearActions();
  audio->setDefaultSink("headphones");
  audio->defaultSinkChanged();
  EXPECT_THAT(audio->actions(), IsEmpty()) << "the change is handled on the main runner";
  main.drain();
  // A record describes one output, so speakers is given back before headphones is saved over it;
  // otherwise its old state would be lost.
  EXPECT_THAT(audio->actions(), ElementsAre("end route", "mute speakers 0", "route headphones",
                                            "mute headphones 1"));
  EXPECT_EQ(stored(), (Saved{9, "headphones", 0u, std::nullopt}));

  mute->set(false);
  audio->clearActions();
  audio->setDefaultSink("speakers");
  audio->defaultSinkChanged();
  main.drain();
  EXPECT_THAT(audio->actions(), IsEmpty()) << "muting is off";
}

TEST_F(HostAudioMuteTest, OutputsWithoutMuteAreTurnedDown) {
  // Volumes are keyed by element. An empty saved map means that no record may be written at all.
  struct Case {
    const char* name;
    std::map<uint32_t, float> volumes;
    std::map<uint32_t, float> saved;
    const char* log;
  };
  const Case cases[] = {
      {"the whole output's volume stands for all", {{0, 0.5f}, {1, 0.25f}, {2, 0.75f}}, {{0, 0.5f}},
       "host audio turned down (1 channel(s))"},
      {"channels one by one", {{1, 0.25f}, {2, 0.75f}}, {{1, 0.25f}, {2, 0.75f}},
       "host audio turned down (2 channel(s))"},
      {"neither mute nor volume", {}, {}, "host audio: this output can be neither muted nor turned down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    audio->removeSink("speakers");
    // Nullopt in place of a mute state makes a sink without a mute switch, which forces the
    // fallback to its volumes.
    audio->addSink({4, "speakers", "Speakers", ""}, {std::nullopt, c.volumes});
    test::LogCapture log;
    auto mute = make();
    mute->set(true);
    EXPECT_THAT(log.text(), HasSubstr(c.log));
    if (c.saved.empty()) {
      EXPECT_FALSE(settings.contains(HostAudioMute::kSavedKey));
      EXPECT_FALSE(audio->routedOutput()) << "no route without a mute";
    } else {
      EXPECT_EQ(stored(), (Saved{4, "speakers", std::nullopt, c.saved}));
      // Saved elements must be at zero and the others untouched: in the first case element 0 drops
      // from 0.5 to 0, while 1 and 2 stay at 0.25 and 0.75.
      for (const auto& [element, volume] : audio->volumesOf("speakers"))
        EXPECT_EQ(volume, c.saved.count(element) ? 0.0f : c.volumes.at(element)) << element;
    }
    mute->set(false);
    // The floats are compared exactly, so a volume that comes back slightly rounded fails here.
    EXPECT_EQ(audio->volumesOf("speakers"), c.volumes);
  }
}

TEST_F(HostAudioMuteTest, FailuresLeaveTheOutputAsItWas) {
  struct Case {
    const char* failing;
    const char* log;
  };
  // The two failures strike at different stages: a refused route comes before any mute, while a
  // refused mute finds the route already up, and that route has to be taken down again.
  const Case cases[] = {
      {"route", "host audio: cannot keep the stream's sound apart (refused)"},
      {"mute", "host audio: set mute failed (refused)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    audio->failNext(c.failing);
    test::LogCapture log;
    auto mute = make();
    mute->set(true);
    EXPECT_THAT(log.text(), HasSubstr(c.log));
    EXPECT_EQ(audio->muteOf("speakers"), false);
    EXPECT_FALSE(audio->routedOutput());
    EXPECT_FALSE(settings.contains(HostAudioMute::kSavedKey));
    mute->set(false);
  }
}

// Taking the route down makes the server report a change of the default output; that change
// is our own and must not build the route again, or it is built and taken down forever.
TEST_F(HostAudioMuteTest, AFailedMuteIsTriedAgainOnlyOnAnotherOutput) {
  struct Case {
    const char* name;
    const char* failing;  // "" for an output with neither mute nor volume
  };
  const Case cases[] = {{"route refused", "route"}, {"mute refused", "mute"}, {"no controls", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sink per case sets which controls it has; the failure is armed before set(true),
    // which is the call meant to meet it.
    audio->removeSink("speakers");
    if (*c.failing) {
      audio->addSink({4, "speakers", "Speakers", ""});
      audio->failNext(c.failing);
    } else {
      audio->addSink({4, "speakers", "Speakers", ""}, {std::nullopt, {}});
    }
    audio->setDefaultSink("speakers");
    auto mute = make();
    mute->set(true);
    EXPECT_FALSE(audio->routedOutput());
    // Several reports in a row, because a retry that itself caused the next report would otherwise
    // go on without end.
    for (int echo = 0; echo < 3; ++echo) {
      audio->clearActions();
      audio->defaultSinkChanged();
      main.drain();
      EXPECT_THAT(audio->actions(), IsEmpty()) << "event " << echo;
    }
    audio->setDefaultSink("headphones");  // the user's own change
    audio->defaultSinkChanged();
    main.drain();
    // There is no "end route" or "mute speakers 0" in this list: the failed attempt left nothing
    // on speakers to put back.
    EXPECT_THAT(audio->actions(), ElementsAre("route headphones", "mute headphones 1"));
    EXPECT_EQ(audio->muteOf("headphones"), true);
    mute->set(false);
    audio->setSinkMute(*audio->sinkByName("speakers"), false);
  }
}

// The sound server does not take the state back (no answer at the host's end, or the change
// fails): the record stays, and the next start puts the output back.
TEST_F(HostAudioMuteTest, WhatTheServerDidNotTakeBackIsKeptForTheNextStart) {
  struct Case {
    const char* name;
    // breakServer runs after the mute has succeeded and before it is turned off, so only the way
    // back fails.
    std::function<void()> breakServer, mendServer;
    const char* log;
  };
  const Case cases[] = {
      {"the change fails", [&] { audio->failNext("mute"); }, [] {},
       "host audio: set mute failed (refused)"},
      {"no answer",
       [&] {
         audio->removeSink("speakers");
         audio->removeSink("headphones");
       },
       [&] {
         // The output returns still muted, as the earlier run left it, so the restore has
         // something to undo.
         audio->addSink({4, "speakers", "Speakers", ""}, {std::optional<bool>(true), {}});
         audio->setDefaultSink("speakers");
       },
       "host audio: no answer from the sound server; the output is put back later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mute = make();
    mute->set(true);
    ASSERT_EQ(audio->muteOf("speakers"), true);
    c.breakServer();
    {
      test::LogCapture log;
      mute->set(false);
      EXPECT_THAT(log.text(), HasSubstr(c.log));
    }
    // The saved 0 must survive the failed attempt, since the next start has no other source for
    // the state to put back.
    EXPECT_EQ(stored(), (Saved{4, "speakers", 0u, std::nullopt}));
    c.mendServer();
    mute.reset();  // the host ends

    make()->restoreIfLeft();
    EXPECT_EQ(audio->muteOf("speakers"), false);
    EXPECT_FALSE(settings.contains(HostAudioMute::kSavedKey));
  }
}

TEST_F(HostAudioMuteTest, StartUpPutsBackWhatAnEarlierRunLeft) {
  struct Case {
    const char* name;
    std::string stored;  // bytes under "hostAudioSaved"; empty: none
    std::optional<bool> speakersAfter;
    bool keyStays;
  };
  // A name in the record decides over the index: device 77 fits no sink, yet "speakers" is found,
  // while "usb-dac" with device 4 must not touch speakers, which now has that index. A record that
  // decodes is used up even when its output is gone; one that does not decode stays.
  const Case cases[] = {
      {"found by name", R"({"device":77,"name":"speakers","muted":0})", false, false},
      {"a record without a name by index", R"({"muted":0,"device":4})", false, false},
      {"an output that is gone is left alone", R"({"device":4,"name":"usb-dac","muted":0})", true,
       false},
      {"unreadable data stays", R"({"name":"speakers","muted":0})", true, true},
      {"not JSON stays", "\x01\x02garbage", true, true},
      {"nothing saved", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case begins with the route up and speakers muted, and the route must go even when
    // there is no usable record.
    audio->keepCaptureBeforeMute(*audio->sinkByName("speakers"));  // left by the killed run
    audio->setSinkMute(*audio->sinkByName("speakers"), true);
    // The old key is set in every case and must be removed whatever becomes of the new record.
    settings.set(HostAudioMute::kOldKey, true);
    if (c.stored.empty()) settings.remove(HostAudioMute::kSavedKey);
    else settings.set(HostAudioMute::kSavedKey, SettingsBytes{c.stored});

    make()->restoreIfLeft();
    EXPECT_EQ(audio->muteOf("speakers"), c.speakersAfter);
    EXPECT_FALSE(audio->routedOutput());
    EXPECT_EQ(settings.contains(HostAudioMute::kSavedKey), c.keyStays);
    EXPECT_FALSE(settings.contains(HostAudioMute::kOldKey));
    settings.remove(HostAudioMute::kSavedKey);
  }
}

TEST(HostAudioMuteSaved, VolumesSurviveTheStoredFormExactly) {
  // 0.1f and 1/3 have no short exact decimal form, so they come back equal only if enough digits
  // are written; nine significant ones are enough for a float.
  const Saved saved{3, "alsa_output.pci", std::nullopt,
                    std::map<uint32_t, float>{{1, 0.1f}, {2, 1.0f / 3.0f}}};
  const std::string text = HostAudioMute::encode(saved);
  // Volumes are stored as one flat list of element and volume in turn.
  EXPECT_THAT(text, HasSubstr(R"("volumes":[1,)"));
  EXPECT_EQ(HostAudioMute::decode(text), saved);
  // The pairs may come in any order, a missing name is read as empty, and a missing mute state as
  // nullopt.
  EXPECT_EQ(HostAudioMute::decode(R"({"volumes":[2,0.5,1,0.25],"device":3})"),
            (Saved{3, "", std::nullopt, std::map<uint32_t, float>{{1, 0.25f}, {2, 0.5f}}}));
}

// Each text breaks a rule of the stored form. The device must be a number that fits uint32_t, and
// 4294967296 is one too many. A record needs a mute state or volumes, and the volumes must come in
// pairs: [1] has an element without its volume.
TEST(HostAudioMuteSaved, MalformedRecordsAreRefused) {
  for (const char* text : {
           R"([])",
           R"({"device":-1,"muted":0})",
           R"({"device":4294967296,"muted":0})",
           R"({"device":"4","muted":0})",
           R"({"device":4})",
           R"({"device":4,"name":7,"muted":0})",
           R"({"device":4,"muted":-1})",
           R"({"device":4,"volumes":[1]})",
           R"({"device":4,"volumes":[1,"x"]})",
           R"({"device":4,"volumes":[1,2.5]})",
           R"({"device":4,"volumes":[-1,0.5]})",
       }) {
    EXPECT_EQ(HostAudioMute::decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace tavrin
