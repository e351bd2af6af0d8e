"""An aiortc receiver driven over standard input and output, one JSON object per line, for the
stream tests: an independent WebRTC implementation answering the host's offer.

In:  {"offer": sdp}  {"candidate": [mid, index, line]}  {"send": text}  {"quit": true}
Out: {"answer": sdp}  {"frame": [w, h, [[r, g, b] at the four quadrant centres]]}
     {"data": text}  {"state": name}  {"audio": peak}

aiortc leaves loopback out of its candidates, so it is told to gather 127.0.0.1, and its video
jitter buffer is widened to 1,024 packets so that large key frames fit.
"""

import asyncio
import json
import sys

import aioice.ice
import aiortc.rtcrtpreceiver as rtcrtpreceiver
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []
_JitterBuffer = rtcrtpreceiver.JitterBuffer
rtcrtpreceiver.JitterBuffer = lambda capacity, prefetch=0, is_video=False: _JitterBuffer(
    capacity=max(capacity, 1024) if is_video else capacity, prefetch=prefetch, is_video=is_video)


def emit(**kw):
    sys.stdout.write(json.dumps(kw) + "\n")
    sys.stdout.flush()


async def main():
    pc = RTCPeerConnection()
    channel = {}

    @pc.on("track")
    def on_track(track):
        async def pump():
            while True:
                try:
                    frame = await track.recv()
                except Exception:
                    return
                if track.kind == "video":
                    img = frame.to_ndarray(format="rgb24")
                    h, w = img.shape[0], img.shape[1]
                    points = [(w // 4, h // 4), (3 * w // 4, h // 4), (w // 4, 3 * h // 4), (3 * w // 4, 3 * h // 4)]
                    emit(frame=[w, h, [[int(v) for v in img[y][x]] for x, y in points]])
                else:
                    samples = frame.to_ndarray()
                    emit(audio=int(abs(samples).max()))
        asyncio.ensure_future(pump())

    @pc.on("datachannel")
    def on_datachannel(ch):
        channel["control"] = ch

        @ch.on("message")
        def on_message(message):
            emit(data=message.decode() if isinstance(message, bytes) else message)

    @pc.on("iceconnectionstatechange")
    def on_state():
        emit(state=pc.iceConnectionState)

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        msg = json.loads(line)
        if "offer" in msg:
            await pc.setRemoteDescription(RTCSessionDescription(sdp=msg["offer"], type="offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            emit(answer=pc.localDescription.sdp)
        elif "candidate" in msg:
            mid, index, text = msg["candidate"]
            text = text[len("candidate:"):] if text.startswith("candidate:") else text
            candidate = candidate_from_sdp(text)
            candidate.sdpMid = mid or None
            candidate.sdpMLineIndex = index
            await pc.addIceCandidate(candidate)
        elif "send" in msg and "control" in channel:
            channel["control"].send(msg["send"].encode())
        elif "quit" in msg:
            break
    await pc.close()


asyncio.run(main())
