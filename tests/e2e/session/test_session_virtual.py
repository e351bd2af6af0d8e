"""End to end: a phone asks for a virtual monitor of its own shape. The host runs on Xorg with
the dummy driver (spare outputs that take added modes); the device's WebRTC side is aiortc."""

import os
import re
import subprocess
import tempfile
import time
import unittest

import korvel_pb2 as pb
from host_process import HostProcess
from rtc_device import RtcDevice
from tavrin_device import Device, envelope

HOST_BIN = os.path.join(os.environ["TAVRIN_BUILD_DIR"], "tests/e2e/session/tavrin-session-host")


def monitors():
    return subprocess.run(["xrandr", "--listmonitors"], check=True, capture_output=True,
                          text=True).stdout


def wait_for(predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def paint_root(width, height, split):
    """The physical screen red (left of `split`), everything to its right green."""
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "root.png")
    subprocess.run(["convert", "-size", f"{split}x{height}", "xc:red", "-size",
                    f"{width - split}x{height}", "xc:lime", "+append", path], check=True)
    subprocess.run(["display", "-window", "root", path], check=False)


class VirtualMonitorEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = HostProcess([HOST_BIN])
        cls.host.expect("ready ")
        token = cls.host.expect("token ").split()[1]
        cls.device = Device(name="Phone", kind=pb.Hello.ANDROID_PHONE)
        assert cls.device.pair(token).pair_ack.status == pb.HelloAck.OK
        cls.conn, ack = cls.device.login()
        assert ack.hello_ack.status == pb.HelloAck.OK

    @classmethod
    def tearDownClass(cls):
        cls.conn.close()
        cls.host.stop()

    def keepalive(self):
        now = time.monotonic()
        if now - getattr(self, "_last_ping", 0) > 2:
            self._last_ping = now
            self.conn.send(envelope(ping=pb.Ping(client_time_ns=1)))

    def frame_where(self, rtc, predicate, timeout=60):
        deadline = time.monotonic() + timeout
        frame = None
        while time.monotonic() < deadline:
            self.keepalive()
            try:
                frame = rtc.frames.get(timeout=1)
            except Exception:  # queue.Empty
                continue
            if predicate(frame):
                return frame
        self.fail(f"no such frame; last {frame and (frame.width, frame.height)}")

    def test_phone_gets_a_monitor_of_its_shape_that_follows_it_and_goes_with_bye(self):
        self.conn.send(envelope(viewport=pb.Viewport(width=1080, height=2400)))
        self.conn.send(envelope(rtc_start=pb.RtcStart(codec="H264", display_uuid="virtual",
                                                      virtual_scale_percent=150)))
        offer, _ = self.conn.recv_until("sdp", timeout=60)
        self.assertIsNotNone(offer, "no offer")
        # 1080 x 2400 pixels at 150 %: 900 x 2000 points, beside the 1920 x 1080 screen.
        listed = monitors()
        self.assertRegex(listed, r"Android\(Tavrin\) 900/\d+x2000/\d+\+1920\+0")
        paint_root(1920 + 900, 2000, 1920)
        candidates = []
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            try:
                env = self.conn.recv(timeout=0.3)
            except OSError:
                continue
            if env is not None and env.HasField("ice"):
                candidates.append((env.ice.mid, env.ice.mline_index, env.ice.candidate))
        rtc = RtcDevice()
        try:
            answer = rtc.answer(offer.sdp.sdp, candidates)
            self.conn.send(envelope(sdp=pb.Sdp(type=pb.Sdp.ANSWER, sdp=answer)))

            # The stream shows the monitor (green), not the physical screen (red).
            def green_900x2000(frame):
                if (frame.width, frame.height) != (900, 2000):
                    return False
                r, g, b = frame.to_ndarray(format="rgb24")[1000, 450]
                return g > 200 and r < 60
            self.frame_where(rtc, green_900x2000)

            # The device's pointer lands on the monitor.
            self.conn.send(envelope(mouse_move=pb.MouseMove(x=0.5, y=0.5)))
            self.assertTrue(wait_for(lambda: subprocess.run(
                ["xdotool", "getmouselocation"], capture_output=True, text=True,
                check=True).stdout.startswith("x:2370 y:1000")))

            # Turned sideways: the same monitor takes the new shape, and so do the frames.
            self.conn.send(envelope(viewport=pb.Viewport(width=2400, height=1080)))
            self.assertTrue(wait_for(lambda: re.search(
                r"Android\(Tavrin\) 2000/\d+x900/", monitors()) is not None))
            self.frame_where(rtc, lambda f: f.width in (2000, 1998) and f.height in (900, 898))
        finally:
            rtc.close()

        self.conn.send(envelope(bye=pb.Bye(reason="done")))
        self.assertTrue(wait_for(lambda: "Tavrin" not in monitors()), monitors())
        self.assertIn("Monitors: 1", monitors())


if __name__ == "__main__":
    unittest.main()
