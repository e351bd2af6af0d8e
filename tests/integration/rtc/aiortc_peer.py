"""The device's aiortc side (tests/e2e/client/rtc_device.py) driven over standard input and
output, one JSON object per line, for the stream tests: an independent WebRTC implementation
answering the host's offer.

In:  {"offer": sdp}  {"candidate": [mid, index, line]}  {"send": text}  {"arrivals": true}  {"quit": true}
     {"miss_first_media_ms": ms} (before the offer): every RTP and RTCP packet that arrives in the
      first `ms` milliseconds after the first one is dropped unread, as a receiver drops what comes
      before it is ready for media (aiortc itself drops what comes before its side of the DTLS
      handshake is done)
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
import aioice.ice  # noqa: E402
import aiortc.rtcrtpreceiver as rtcrtpreceiver  # noqa: E402
from aiortc.jitterbuffer import JitterBuffer  # noqa: E402
from rtc_device import RtcDevice  # noqa: E402

# How long the receiver waits for a lost video packet (its NACK answered by a retransmission)
# before it gives up on the frames behind it, and how often it asks again for a key frame.
GIVE_UP_S = 0.3
PLI_REPEAT_S = 0.5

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


def is_key_frame(data):
    """Whether an Annex B access unit holds an IDR slice or a sequence parameter set."""
    at = data.find(b"\x00\x00\x00\x01")
    while 0 <= at < len(data) - 4:
        if data[at + 4] & 0x1F in (5, 7):
            return True
        at = data.find(b"\x00\x00\x00\x01", at + 4)
    return False


def miss_first_media(ms):
    """Drops the RTP and RTCP packets of the first `ms` milliseconds of media, below DTLS."""
    receive = aioice.ice.Connection.recv
    state = {"until": None}

    async def late(connection):
        while True:
            data = await receive(connection)
            if not 127 < data[0] < 192:
                return data
            now = time.monotonic()
            if state["until"] is None:
                state["until"] = now + ms / 1000
            if now >= state["until"]:
                return data

    aioice.ice.Connection.recv = late


def give_up_on_lost_packets():
    """Makes aiortc's video jitter buffer behave like a device's: aiortc 1.4 asks once for a lost
    packet and then decodes nothing until its buffer overflows (1,024 packets here: seconds at a
    low rate), after which it decodes every frame it held, all of them seconds old. Here the
    buffer waits GIVE_UP_S for the missing packet, then drops what it holds up to the next key
    frame, asks for one (PLI, again every PLI_REPEAT_S) and decodes nothing before it."""
    add = JitterBuffer.add

    def patched(self, packet):
        pli, frame = add(self, packet)
        if not self._is_video:
            return pli, frame
        now = time.monotonic()
        state = self.__dict__.setdefault("_keep_up", {"gap": None, "await_key": False, "pli": 0.0})
        if frame is not None:
            state["gap"] = None
            if state["await_key"]:
                if not is_key_frame(frame.data):
                    repeat = now - state["pli"] >= PLI_REPEAT_S
                    if repeat:
                        state["pli"] = now
                    return pli or repeat, None
                state["await_key"] = False
            return pli, frame
        # A gap: the packet that came lies beyond the run of packets held from the oldest on.
        run = 0
        while run < self._capacity and self._packets[(self._origin + run) % self._capacity] is not None:
            run += 1
        if ((packet.sequence_number - self._origin) & 0xFFFF) < run:
            state["gap"] = None
            return pli, frame
        if state["gap"] is None:
            state["gap"] = now
        if now - state["gap"] < GIVE_UP_S:
            return pli, frame
        # Give up on the missing packet: drop the packets before it (a frame that cannot be
        # completed), then up to the first packet of a key frame after it (or up to the packet
        # that just came), and wait for a key frame.
        state["gap"] = None
        state["await_key"] = True
        state["pli"] = now
        self.remove(run)
        end = (packet.sequence_number + 1) & 0xFFFF
        while self._origin != end:
            oldest = self._packets[self._origin % self._capacity]
            if oldest is not None and is_key_frame(oldest._data):
                break
            self.remove(1)
        frame = self._remove_frame(packet.sequence_number)
        if frame is not None:
            state["await_key"] = not is_key_frame(frame.data)
            if state["await_key"]:
                frame = None
        return True, frame

    JitterBuffer.add = patched


def main():
    remember_rtp_timestamps()
    give_up_on_lost_packets()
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
        elif "miss_first_media_ms" in msg:
            miss_first_media(msg["miss_first_media_ms"])
        elif "quit" in msg:
            break
    device.close()


main()
