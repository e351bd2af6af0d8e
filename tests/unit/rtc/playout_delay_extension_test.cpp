/*
 * Checks the playout delay RTP header extension on two levels: the three bytes encoded from a pair
 * of delays, and the packets that leave a real GStreamer pipeline. One large made-up frame goes
 * through the H.264 payloader with the extension attached, and each resulting packet is then
 * parsed again to find the extension under the chosen id.
 */
#include "rtc/playout_delay_extension.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace tavrin {
namespace {

// The minimum fills the upper 12 bits and the maximum the lower 12: 100 ms and 1000 ms are 0x00a
// and 0x064 units, which join to 00 a0 64. 50000 ms would be 5000 units and is cut to 0xfff.
TEST(PlayoutDelayExtension, DelaysAreTwelveBitCountsOfTenMilliseconds) {
  struct Case {
    int minMs, maxMs;
    std::array<uint8_t, 3> bytes;
  } cases[] = {
      {0, 0, {0x00, 0x00, 0x00}},       // show each frame as soon as it is decoded
      {100, 1000, {0x00, 0xa0, 0x64}},  // 10 and 100 units
      {14, 15, {0x00, 0x10, 0x02}},     // rounded to the nearest unit
      {-20, 50000, {0x00, 0x0f, 0xff}},  // kept within 0 ... 4095 units
      {40950, 40950, {0xff, 0xff, 0xff}},
  };
  for (const Case& c : cases) EXPECT_EQ(playout_delay::encode(c.minMs, c.maxMs), c.bytes) << c.minMs << " " << c.maxMs;
}

// One H.264 access unit of `bytes` (an IDR slice of filler), in byte-stream form.
std::vector<uint8_t> accessUnit(size_t bytes) {
  std::vector<uint8_t> au{0, 0, 0, 1, 0x65};
  // Filler bytes stay between 0x40 and 0x7e, so no run of zeros can form a second start code and
  // split the slice.
  for (size_t i = au.size(); i < bytes; ++i) au.push_back(uint8_t(0x40 + i % 0x3f));
  return au;
}

// Every RTP packet the H.264 payloader makes of one access unit, with the extension added.
std::vector<std::vector<uint8_t>> payload(size_t auBytes, int id) {
  gst_init(nullptr, nullptr);
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=src format=time caps=video/x-h264,stream-format=byte-stream,alignment=au ! "
      "rtph264pay name=pay mtu=1200 aggregate-mode=zero-latency ! appsink name=sink sync=false",
      nullptr);
  // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded and an
  // empty list goes back.
  EXPECT_NE(pipeline, nullptr);
  if (!pipeline) return {};
  GstElement* pay = gst_bin_get_by_name(GST_BIN(pipeline), "pay");
  playout_delay::addTo(pay, id, 0, 0);
  gst_object_unref(pay);
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const auto au = accessUnit(auBytes);
  GstBuffer* buf = gst_buffer_new_memdup(au.data(), au.size());
  GST_BUFFER_PTS(buf) = 0;
  gst_app_src_push_buffer(GST_APP_SRC(src), buf);
  // End of stream makes the pull below return null after the last packet; without it the loop
  // would wait for ever.
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  std::vector<std::vector<uint8_t>> packets;
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstMapInfo map;
    GstBuffer* packet = gst_sample_get_buffer(sample);
    if (gst_buffer_map(packet, &map, GST_MAP_READ)) {
      packets.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(packet, &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return packets;
}

TEST(PlayoutDelayExtension, ThePayloaderWritesItOnEveryPacketWithTheGivenId) {
  const auto packets = payload(5000, 9);
  // Four packets of at most 1200 bytes hold 4800, too few for this frame.
  ASSERT_GE(packets.size(), 5u);  // a frame cut into fragments
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    std::vector<uint8_t> packet = packets[i];
    GstBuffer* buf = gst_buffer_new_memdup(packet.data(), packet.size());
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    ASSERT_TRUE(gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp));
    gpointer data = nullptr;
    guint size = 0;
    EXPECT_TRUE(gst_rtp_buffer_get_extension_onebyte_header(&rtp, 9, 0, &data, &size));
    // Guards the three-byte read below, which must happen while the buffer is still mapped.
    ASSERT_EQ(size, 3u);
    const auto* bytes = static_cast<const uint8_t*>(data);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 3), std::vector<uint8_t>(3, 0));
    gst_rtp_buffer_unmap(&rtp);
    gst_buffer_unref(buf);
  }
}

}  // namespace
}  // namespace tavrin
