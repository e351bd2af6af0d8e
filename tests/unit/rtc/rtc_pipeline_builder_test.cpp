// The video payloader the answer's codec gets (RtcSession::Impl::addPayloader), linked as the
// stream links it, with an appsink in webrtcbin's place.

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "rtc/playout_delay_extension.h"
#include "rtc/rtc_session_impl.h"
#include "unit/hostcore/log_capture.h"

namespace tavrin {
namespace {

constexpr uint32_t kSsrc = 0x5eed1234;
constexpr int kPayloadType = 96;

// The "extmap-<id>" fields of RTP caps' first structure: id -> URI.
std::map<int, std::string> extmaps(const GstCaps* caps) {
  std::map<int, std::string> out;
  const GstStructure* st = gst_caps_get_structure(caps, 0);
  for (int i = 0; i < gst_structure_n_fields(st); ++i) {
    const std::string name = gst_structure_nth_field_name(st, guint(i));
    if (name.rfind("extmap-", 0) != 0) continue;
    const char* uri = gst_structure_get_string(st, name.c_str());
    out[std::stoi(name.substr(7))] = uri ? uri : "";
  }
  return out;
}

// The extensions our own video caps always carry (transport-cc).
std::map<int, std::string> ownExtensions() {
  gst::CapsPtr caps(gst_caps_new_empty_simple("application/x-rtp"));
  RtcCongestion::requestTransportFeedback(caps.get());
  return extmaps(caps.get());
}

// An H.264 IDR access unit of `bytes` in byte-stream form, more than one packet's worth.
std::vector<uint8_t> idrAccessUnit(size_t bytes) {
  std::vector<uint8_t> au{0, 0, 0, 1, 0x65};
  for (size_t i = au.size(); i < bytes; ++i) au.push_back(uint8_t(0x40 + i % 0x3f));
  return au;
}

struct Packet {
  bool valid = false;  // parses as RTP
  uint32_t ssrc = 0;
  uint16_t seq = 0;
  std::map<int, std::vector<uint8_t>> extensions;  // one-byte header extensions by id
};

Packet parse(GstBuffer* buffer) {
  Packet p;
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return p;
  p.valid = true;
  p.ssrc = gst_rtp_buffer_get_ssrc(&rtp);
  p.seq = gst_rtp_buffer_get_seq(&rtp);
  for (int id = 1; id <= 14; ++id) {
    gpointer data = nullptr;
    guint size = 0;
    if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, guint8(id), 0, &data, &size)) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      p.extensions[id] = std::vector<uint8_t>(bytes, bytes + size);
    }
  }
  gst_rtp_buffer_unmap(&rtp);
  return p;
}

// One stream's video branch from appsrc through the payloader to the RTP caps filter, as
// chooseVideoCodec() builds it once the answer has given the playout-delay extension its id,
// with an appsink in webrtcbin's place.
class VideoBranch {
 public:
  VideoBranch() {
    d.pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("video"))));
    d.videoSrc = gst_element_factory_make("appsrc", "video");
    d.videoCaps = gst_element_factory_make("capsfilter", "videortpcaps");
    sink_ = gst_element_factory_make("appsink", "sink");
    gst_bin_add_many(GST_BIN(d.pipeline.get()), d.videoSrc, d.videoCaps, sink_, nullptr);
    EXPECT_TRUE(gst_element_link(d.videoCaps, sink_));
    g_object_set(d.videoSrc, "format", GST_FORMAT_TIME, nullptr);
    g_object_set(sink_, "sync", FALSE, nullptr);
    d.videoSsrc = kSsrc;
  }
  ~VideoBranch() { gst_element_set_state(d.pipeline.get(), GST_STATE_NULL); }

  bool addPayloader(int answeredPlayoutDelayId) {
    d.playoutDelayId = answeredPlayoutDelayId;
    return d.addPayloader("H264", kPayloadType) != nullptr;
  }

  // The RTP caps after the payloader: id -> URI.
  std::map<int, std::string> rtpCapsExtensions() const {
    GstCaps* caps = nullptr;
    g_object_get(d.videoCaps, "caps", &caps, nullptr);
    gst::CapsPtr owned(caps);
    return extmaps(caps);
  }

  // Every packet the payloader makes of one access unit.
  std::vector<Packet> send(const std::vector<uint8_t>& accessUnit) {
    if (gst_element_set_state(d.pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return {};
    GstBuffer* buf = gst_buffer_new_memdup(accessUnit.data(), accessUnit.size());
    GST_BUFFER_PTS(buf) = 0;
    gst_app_src_push_buffer(GST_APP_SRC(d.videoSrc), buf);
    gst_app_src_end_of_stream(GST_APP_SRC(d.videoSrc));
    std::vector<Packet> packets;
    while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink_))) {
      packets.push_back(parse(gst_sample_get_buffer(sample)));
      gst_sample_unref(sample);
    }
    return packets;
  }

 private:
  std::shared_ptr<RtcSession> session_ = RtcSession::create("H264", 2000, 30);
  RtcSession::Impl d{*session_};
  GstElement* sink_ = nullptr;  // owned by d.pipeline
};

// The answer's id for the playout-delay extension is only used when none of our own caps'
// extensions has it: on a shared id the payloader would write the delays where the receiver
// reads transport-cc, and the caps would name it in transport-cc's place.
TEST(VideoPayloader, PlayoutDelayGoesOnTheAnsweredIdUnlessTransportCcHasIt) {
  const auto own = ownExtensions();
  ASSERT_EQ(own.size(), 1u);
  const auto [transportCcId, transportCcUri] = *own.begin();
  const int freeId = transportCcId == 9 ? 10 : 9;
  struct Case {
    std::string name;
    int answeredId;  // 0: the answer has no playout-delay extension
    bool added;
  } cases[] = {
      {"taken by transport-cc", transportCcId, false},
      {"free", freeId, true},
      {"not answered", 0, false},
  };
  const auto delays = playout_delay::encode(0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    VideoBranch branch;
    ASSERT_TRUE(branch.addPayloader(c.answeredId));
    auto wanted = own;
    if (c.added) wanted[c.answeredId] = playout_delay::kUri;
    EXPECT_EQ(branch.rtpCapsExtensions(), wanted);
    const bool leftOut = c.answeredId > 0 && !c.added;
    EXPECT_EQ(log.text().find("rtc: playout-delay extension left out: id " + std::to_string(c.answeredId) +
                              " is taken") != std::string::npos,
              leftOut)
        << log.text();

    const auto packets = branch.send(idrAccessUnit(5000));
    ASSERT_GE(packets.size(), 3u);  // cut into fragments
    for (size_t i = 0; i < packets.size(); ++i) {
      SCOPED_TRACE("packet " + std::to_string(i));
      const Packet& p = packets[i];
      ASSERT_TRUE(p.valid);
      EXPECT_EQ(p.ssrc, kSsrc);
      if (i > 0) {
        EXPECT_EQ(p.seq, uint16_t(packets[i - 1].seq + 1));
      }
      // transport-cc: a 16-bit transport-wide sequence number on every packet.
      ASSERT_TRUE(p.extensions.count(transportCcId));
      EXPECT_EQ(p.extensions.at(transportCcId).size(), 2u);
      EXPECT_EQ(p.extensions.size(), c.added ? 2u : 1u);
      if (c.added) {
        EXPECT_EQ(p.extensions.at(c.answeredId), std::vector<uint8_t>(delays.begin(), delays.end()));
      }
    }
  }
}

}  // namespace
}  // namespace tavrin
