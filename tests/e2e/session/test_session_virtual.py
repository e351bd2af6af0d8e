"""End to end: a phone asks for a virtual monitor of its own shape. The host runs on Xorg with
the dummy driver (spare outputs that take added modes); the device's WebRTC side is aiortc."""

import os
import queue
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


def wait_for(predicate, timeout=120, meanwhile=lambda: None):
    """Polls `predicate`; the bound only ends a failing test (tools like ImageMagick's can take
    long to start on a busy machine)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        meanwhile()
        if predicate():
            return True
        time.sleep(0.1)
    return False


def image(colour, width, height):
    path = os.path.join(tempfile.mkdtemp(), colour + ".png")
    subprocess.run(["convert", "-size", f"{width}x{height}", "xc:" + colour, path], check=True)
    return path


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
        count = 0
        while time.monotonic() < deadline:
            self.keepalive()
            try:
                frame = rtc.frames.get(timeout=1)
            except queue.Empty:
                continue
            count += 1
            if predicate(frame):
                return frame
        seen = frame and (frame.width, frame.height,
                          frame.to_ndarray(format="rgb24")[frame.height // 3, frame.width // 3])
        self.fail(f"no such frame among {count}; last {seen}")

    def offer_and_candidates(self):
        offer, _ = self.conn.recv_until("sdp", timeout=60)
        self.assertIsNotNone(offer, "no offer")
        candidates = []
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            try:
                env = self.conn.recv(timeout=0.3)
            except OSError:
                continue
            if env is not None and env.HasField("ice"):
                candidates.append((env.ice.mid, env.ice.mline_index, env.ice.candidate))
        return offer.sdp.sdp, candidates

    def test_phone_gets_a_monitor_of_its_shape_that_follows_it_and_goes_with_bye(self):
        # The physical screen is red; display sets the root background and exits with status 1.
        subprocess.run(["display", "-window", "root", image("red", 1920, 1080)], check=False)
        self.conn.send(envelope(viewport=pb.Viewport(width=1080, height=2400)))
        self.conn.send(envelope(rtc_start=pb.RtcStart(codec="H264", display_uuid="virtual")))
        self.offer_and_candidates()
        # 1080 x 2400 pixels at 100 %: 600 x 1333 points, beside the 1920 x 1080 screen.
        self.assertRegex(monitors(), r"Android\(Tavrin\) 600/\d+x1333/\d+\+1920\+0",
                         self.host.stderr())

        # A green window on the monitor (no window manager: placed where asked), then a stream
        # of it; the monitor made by the first start is reused.
        window = subprocess.Popen(["display", "-geometry", "+1970+100", "-borderwidth", "0",
                                   image("lime", 500, 1100)])
        self.addCleanup(window.wait)
        self.addCleanup(window.kill)
        self.assertTrue(wait_for(lambda: subprocess.run(
            ["import", "-window", "root", "-crop", "1x1+2220+666", "txt:-"], capture_output=True,
            text=True).stdout.find("lime") >= 0, meanwhile=self.keepalive))
        self.conn.send(envelope(rtc_start=pb.RtcStart(codec="H264", display_uuid="virtual")))
        offer, candidates = self.offer_and_candidates()
        self.assertEqual(monitors().count("Tavrin"), 1)
        rtc = RtcDevice()
        try:
            answer = rtc.answer(offer, candidates)
            self.conn.send(envelope(sdp=pb.Sdp(type=pb.Sdp.ANSWER, sdp=answer)))

            # The stream shows the monitor: the window green, the root around it red (the
            # pointer sits in the middle, where the host put it).
            def green_monitor(frame):
                if (frame.width, frame.height) != (600, 1332):
                    return False
                pixels = frame.to_ndarray(format="rgb24")
                r, g, _ = pixels[400, 200]
                edge_r, edge_g, _ = pixels[40, 10]
                return g > 200 and r < 60 and edge_r > 200 and edge_g < 60
            self.frame_where(rtc, green_monitor)

            # The device's pointer lands on the monitor.
            self.conn.send(envelope(mouse_move=pb.MouseMove(x=0.5, y=0.5)))
            self.assertTrue(wait_for(lambda: subprocess.run(
                ["xdotool", "getmouselocation"], capture_output=True, text=True,
                check=True).stdout.startswith("x:2220 y:666"), meanwhile=self.keepalive))

            # Turned sideways: the same monitor takes the new shape, and so do the frames.
            self.conn.send(envelope(viewport=pb.Viewport(width=2400, height=1080)))
            self.assertTrue(wait_for(lambda: re.search(
                r"Android\(Tavrin\) 1333/\d+x600/", monitors()) is not None, meanwhile=self.keepalive))
            self.frame_where(rtc, lambda f: abs(f.width - 1333) <= 4 and abs(f.height - 600) <= 4)
        finally:
            rtc.close()

        self.conn.send(envelope(bye=pb.Bye(reason="done")))
        self.assertTrue(wait_for(lambda: "Tavrin" not in monitors()), monitors())
        self.assertIn("Monitors: 1", monitors())


    def test_quitting_the_host_removes_the_monitor(self):
        self.conn.close()
        self.conn, ack = self.device.login()
        self.assertEqual(ack.hello_ack.status, pb.HelloAck.OK)
        self.conn.send(envelope(viewport=pb.Viewport(width=1080, height=2400)))
        self.conn.send(envelope(rtc_start=pb.RtcStart(codec="H264", display_uuid="virtual-mirror")))
        self.offer_and_candidates()
        self.assertIn("Tavrin", monitors())
        self.assertRegex(monitors(), r"DUMMY0 1920/\d+x1080/\d+\+1920\+0")  # mirroring it
        self.host.stop()
        self.assertNotIn("Tavrin", monitors())
        self.assertRegex(monitors(), r"DUMMY0 1920/\d+x1080/\d+\+0\+0")
        self.assertIn("Monitors: 1", monitors())

if __name__ == "__main__":
    unittest.main()
