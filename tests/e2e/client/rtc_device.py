"""The device's WebRTC side for end-to-end tests: an independent implementation (aiortc) that
answers the host's offer, receives the video (and audio) and speaks on the "control" data
channel. It runs its own asyncio loop on a thread, so a test can drive it with plain calls.

Inside the tests' private network namespace only loopback exists; aiortc leaves loopback out of
its host candidates, so it is told to gather 127.0.0.1. Its video jitter buffer (128 packets)
cannot hold a large key frame, so it is widened to 1,024 packets.
"""

import asyncio
import queue
import threading

import aioice.ice
import aiortc.rtcrtpreceiver as rtcrtpreceiver
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp
from waiting import first_item

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

_JitterBuffer = rtcrtpreceiver.JitterBuffer


def _wide_jitter_buffer(capacity, prefetch=0, is_video=False):
    return _JitterBuffer(capacity=max(capacity, 1024) if is_video else capacity,
                         prefetch=prefetch, is_video=is_video)


rtcrtpreceiver.JitterBuffer = _wide_jitter_buffer


def rgb(frame):
    """A decoded video frame's pixels, rows of (red, green, blue) from 0 to 255."""
    return frame.to_ndarray(format="rgb24")


def peak(frame):
    """The loudest sample of a decoded audio frame (of 32,767)."""
    return int(abs(frame.to_ndarray()).max())


def _size_and_colour(frame):
    return frame.width, frame.height, rgb(frame)[frame.height // 3, frame.width // 3]


class RtcDevice:
    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.frames = queue.Queue()        # decoded video frames (av.VideoFrame)
        self.audio_frames = queue.Queue()  # decoded audio frames
        self.data = queue.Queue()          # bytes received on "control"
        self.channel = None
        self.channel_open = threading.Event()
        self.states = []
        self.pc = self._run(self._make())

    def _run(self, coroutine, timeout=30):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    async def _make(self):
        pc = RTCPeerConnection()

        @pc.on("track")
        def on_track(track):
            sink = self.frames if track.kind == "video" else self.audio_frames

            async def pump():
                while True:
                    try:
                        frame = await track.recv()
                    except Exception:
                        return
                    sink.put(frame)

            asyncio.ensure_future(pump())

        @pc.on("datachannel")
        def on_datachannel(channel):
            self.channel = channel

            @channel.on("message")
            def on_message(message):
                self.data.put(message if isinstance(message, bytes) else message.encode())

            if channel.readyState == "open":
                self.channel_open.set()

            @channel.on("open")
            def on_open():
                self.channel_open.set()

            self.channel_open.set()

        @pc.on("iceconnectionstatechange")
        def on_state():
            self.states.append(pc.iceConnectionState)

        return pc

    def answer(self, offer_sdp, candidates=()):
        """Takes the host's offer (and its trickled candidates as (mid, index, line)); returns
        the answer SDP."""
        async def run():
            await self.pc.setRemoteDescription(RTCSessionDescription(sdp=offer_sdp, type="offer"))
            for mid, index, line in candidates:
                await self._add(mid, index, line)
            await self.pc.setLocalDescription(await self.pc.createAnswer())
            return self.pc.localDescription.sdp
        return self._run(run())

    async def _add(self, mid, index, line):
        text = line[len("candidate:"):] if line.startswith("candidate:") else line
        if not text:
            return
        candidate = candidate_from_sdp(text)
        candidate.sdpMid = mid or None
        candidate.sdpMLineIndex = index
        await self.pc.addIceCandidate(candidate)

    def add_candidate(self, mid, index, line):
        self._run(self._add(mid, index, line))

    def frame_where(self, predicate=None, timeout=60.0, between=None, what="such frame",
                    describe=None):
        """The first decoded video frame for which predicate(frame) holds (any frame without a
        predicate); earlier frames are dropped. AssertionError when none comes within `timeout`
        seconds, naming `what`, how many frames came and describe(the last one) (by default its
        size and its colour a third of the way in). `between` runs while it waits."""
        looked = {"count": 0, "last": None}

        def check(frame):
            looked["count"] += 1
            looked["last"] = frame
            return predicate is None or predicate(frame)
        found = first_item(self.frames, check, timeout, between)
        if found is None:
            last = looked["last"]
            shown = last and (describe or _size_and_colour)(last)
            raise AssertionError("no %s among %d frames; last %s" % (what, looked["count"], shown))
        return found

    def send(self, data):
        self.channel_open.wait(20)
        self.loop.call_soon_threadsafe(self.channel.send, data)

    def close(self):
        try:
            self._run(self.pc.close(), timeout=10)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
