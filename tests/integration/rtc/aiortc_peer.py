"""The device's aiortc side (tests/e2e/client/rtc_device.py) driven over standard input and
output, one JSON object per line, for the stream tests: an independent WebRTC implementation
answering the host's offer.

In:  {"offer": sdp}  {"candidate": [mid, index, line]}  {"send": text}  {"arrivals": true}  {"quit": true}
Out: {"answer": sdp}  {"data": text}
     {"arrival": [RTP timestamp, ms]} for each video packet that ends a frame (marker bit), as it
      arrives, before any jitter buffer or decoder (ms: CLOCK_MONOTONIC), from the "arrivals"
      request on
     {"frame": [w, h, [[r, g, b] at the four quadrant centres]], "t": CLOCK_MONOTONIC ns at arrival,
      "row": [luma in the middle of 16 blocks along the top, each 1/15 of the width wide],
      "rtp": the frame's RTP timestamp}
     (the colours only for pictures up to 1280x720)
"""

import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e", "client"))
import aiortc.rtcrtpreceiver as rtcrtpreceiver  # noqa: E402
from rtc_device import RtcDevice  # noqa: E402

lock = threading.Lock()
# aiortc stamps decoded frames with RTP time since the first frame: the RTP timestamp of each
# stamp, for the "rtp" field (bounded: the oldest go first).
rtp_of_pts = {}


def remember_rtp_timestamps():
    mapping = rtcrtpreceiver.TimestampMapper.map

    def mapped(mapper, timestamp):
        pts = mapping(mapper, timestamp)
        rtp_of_pts[pts] = timestamp
        if len(rtp_of_pts) > 4096:
            del rtp_of_pts[next(iter(rtp_of_pts))]
        return pts

    rtcrtpreceiver.TimestampMapper.map = mapped


def emit(**kw):
    with lock:
        sys.stdout.write(json.dumps(kw) + "\n")
        sys.stdout.flush()


def pump_frames(device):
    while True:
        frame = device.frames.get()
        t = time.monotonic_ns()
        w, h = frame.width, frame.height
        # Luma in the middle of 16 blocks 1/15 of the width wide along the top (the benchmark's
        # counter), read from the Y plane without converting the picture.
        luma = frame.planes[0]
        stride = luma.line_size
        data = memoryview(luma)
        y = min(h - 1, w // 30)
        row = [data[y * stride + (2 * i + 1) * w // 30] for i in range(16)]
        colours = []
        if w * h <= 1280 * 720:  # the full conversion is too slow for large pictures
            img = frame.to_ndarray(format="rgb24")
            points = [(w // 4, h // 4), (3 * w // 4, h // 4), (w // 4, 3 * h // 4), (3 * w // 4, 3 * h // 4)]
            colours = [[int(v) for v in img[py][px]] for px, py in points]
        emit(frame=[w, h, colours], t=t, row=row, rtp=rtp_of_pts.get(frame.pts))


def pump_data(device):
    while True:
        emit(data=device.data.get().decode(errors="replace"))


def report_arrivals():
    """Wraps the receivers' packet handler: every video packet with the marker bit is reported."""
    handle = rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet

    async def timed(receiver, packet, arrival_time_ms):
        if packet.marker and receiver._RTCRtpReceiver__kind == "video":
            emit(arrival=[packet.timestamp, time.monotonic_ns() / 1e6])
        await handle(receiver, packet, arrival_time_ms)

    rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet = timed


def main():
    remember_rtp_timestamps()
    device = RtcDevice()
    threading.Thread(target=pump_frames, args=(device,), daemon=True).start()
    threading.Thread(target=pump_data, args=(device,), daemon=True).start()
    for line in sys.stdin:
        msg = json.loads(line)
        if "offer" in msg:
            emit(answer=device.answer(msg["offer"]))
        elif "candidate" in msg:
            device.add_candidate(*msg["candidate"])
        elif "send" in msg:
            device.send(msg["send"].encode())
        elif "arrivals" in msg:
            report_arrivals()
        elif "quit" in msg:
            break
    device.close()


main()
