"""The device's aiortc side (tests/e2e/client/rtc_device.py) driven over standard input and
output, one JSON object per line, for the stream tests: an independent WebRTC implementation
answering the host's offer.

In:  {"offer": sdp}  {"candidate": [mid, index, line]}  {"send": text}  {"quit": true}
Out: {"answer": sdp}  {"frame": [w, h, [[r, g, b] at the four quadrant centres]]}  {"data": text}
"""

import json
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e", "client"))
from rtc_device import RtcDevice  # noqa: E402

lock = threading.Lock()


def emit(**kw):
    with lock:
        sys.stdout.write(json.dumps(kw) + "\n")
        sys.stdout.flush()


def pump_frames(device):
    while True:
        frame = device.frames.get()
        img = frame.to_ndarray(format="rgb24")
        h, w = img.shape[0], img.shape[1]
        points = [(w // 4, h // 4), (3 * w // 4, h // 4), (w // 4, 3 * h // 4), (3 * w // 4, 3 * h // 4)]
        emit(frame=[w, h, [[int(v) for v in img[y][x]] for x, y in points]])


def pump_data(device):
    while True:
        emit(data=device.data.get().decode(errors="replace"))


def main():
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
        elif "quit" in msg:
            break
    device.close()


main()
