"""End to end: tavrin-host started with --measure shows the measurement patch on the streamed
display; a device switches its grey with probe messages and finds it in the video it decodes,
where the patch position it receives says. The patch goes away when the stream stops and when
the session ends.

The host runs on a private Xvfb (one 1920 x 1080 display, no window manager) whose root window
is a plain blue; what the screen shows is read back from the X server."""

import os
import queue
import re
import struct
import subprocess
import time
import unittest

import korvel_pb2 as pb
from host_process import HostProcess
from rtc_device import RtcDevice
from tavrin_device import Connection, Device, envelope

BUILD = os.environ["TAVRIN_BUILD_DIR"]
HOST_BIN = os.path.join(BUILD, "src/app/tavrin-host")
OUTPUT = os.path.join(BUILD, "tests/e2e/app/output")
BACKGROUND = (0x30, 0x60, 0xC0)
# 96-pixel square, 24 pixels from the top-right corner of the 1920 x 1080 display.
CENTER = (1920 - 24 - 48, 24 + 48)
VIEW = (1280, 720)
GREYS = {0: 0, 1: 85, 2: 170, 3: 255, 7: 255}


def wait_for(check, timeout=20.0, message="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + message)
        time.sleep(0.1)


def screen_pixel(x, y):
    """The X server's pixel at (x, y) as a screen grab sees it."""
    text = subprocess.run(["import", "-window", "root", "-crop", "1x1+%d+%d" % (x, y), "-depth", "8",
                           "txt:-"], capture_output=True, text=True, check=True).stdout
    match = re.search(r"\((\d+),(\d+),(\d+)", text.splitlines()[-1])
    return tuple(int(v) for v in match.groups())


def parse_frame(data):
    (length,) = struct.unpack("<I", data[:4])
    env = pb.Envelope()
    env.ParseFromString(data[4:4 + length])
    return env


def close_to(got, want, tolerance):
    return all(abs(int(g) - w) <= tolerance for g, w in zip(got, want))


class MeasurementEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(OUTPUT, exist_ok=True)
        subprocess.run(["xsetroot", "-solid", "#%02x%02x%02x" % BACKGROUND], check=True)
        env = dict(os.environ, TAVRIN_HOST_TEST_HOOK="1")
        cls.host = HostProcess([HOST_BIN, "--measure"], env=env)
        cls.host.expect("hook ready")
        wait_for(cls.try_connect, message="the host's port").close()
        cls.device = Device(name="Latency Tablet")
        token = cls.pairing_token()
        assert cls.device.pair(token).pair_ack.status == pb.HelloAck.OK
        cls.host.command("close pair")
        cls.host.expect("hook ok")

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    @staticmethod
    def try_connect():
        try:
            return Connection(timeout=2)
        except OSError:
            return None

    @classmethod
    def pairing_token(cls):
        """The token of the add-device window's link (the window stays open: closing it ends
        the link)."""
        cls.host.command("open pair")
        cls.host.expect("hook ok")
        path = os.path.join(OUTPUT, "measure-pair.png")
        link = ""
        deadline = time.monotonic() + 20
        while not link and time.monotonic() < deadline:
            cls.host.command("grab pair " + path)
            cls.host.expect("hook grabbed")
            link = subprocess.run(["zbarimg", "-q", "--raw", path], capture_output=True,
                                  text=True).stdout.strip()
        return re.search(r"[?&]t=([A-Za-z0-9_-]+)", link).group(1)

    def keepalive(self):
        now = time.monotonic()
        if now - getattr(self, "_last_ping", 0) > 2:
            self._last_ping = now
            self.conn.send(envelope(ping=pb.Ping(client_time_ns=1)))

    def start_stream(self, rtc):
        self.conn.send(envelope(rtc_start=pb.RtcStart(codec="H264")))
        offer, _ = self.conn.recv_until("sdp", timeout=30)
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
        answer = rtc.answer(offer.sdp.sdp, candidates)
        self.conn.send(envelope(sdp=pb.Sdp(type=pb.Sdp.ANSWER, sdp=answer)))

    def patch_position(self, rtc, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.keepalive()
            try:
                env = parse_frame(rtc.data.get(timeout=0.5))
            except queue.Empty:
                continue
            if env.WhichOneof("msg") == "patch_pos":
                return env.patch_pos
        return None

    def video_pixel_becomes(self, rtc, colour, timeout=30):
        """Waits for a decoded frame whose pixel at the patch's place is `colour`."""
        x, y = (int(CENTER[0] * VIEW[0] / 1920), int(CENTER[1] * VIEW[1] / 1080))
        deadline = time.monotonic() + timeout
        seen = None
        while time.monotonic() < deadline:
            self.keepalive()
            try:
                frame = rtc.frames.get(timeout=0.5)
            except queue.Empty:
                continue
            if (frame.width, frame.height) != VIEW:
                continue
            seen = frame.to_ndarray(format="rgb24")[y, x]
            if close_to(seen, colour, 40):
                return True
        self.fail("video pixel %s never became %s" % (seen, colour))

    def test_patch_follows_probes_on_screen_and_in_the_stream(self):
        self.conn, ack = self.device.login()
        self.assertEqual(ack.hello_ack.status, pb.HelloAck.OK)
        self.conn.send(envelope(viewport=pb.Viewport(width=VIEW[0], height=VIEW[1])))
        self.assertEqual(screen_pixel(*CENTER), BACKGROUND, "no patch before a stream")

        rtc = RtcDevice()
        try:
            self.start_stream(rtc)
            position = self.patch_position(rtc)
            self.assertIsNotNone(position, "no patch_pos on the data channel")
            self.assertAlmostEqual(position.x, CENTER[0] / 1920, places=4)
            self.assertAlmostEqual(position.y, CENTER[1] / 1080, places=4)

            for level, grey in GREYS.items():
                self.conn.send(envelope(probe=pb.Probe(id=level)))
                wait_for(lambda: screen_pixel(*CENTER) == (grey, grey, grey), 15,
                         "grey %d on the screen for probe %d" % (grey, level))
                if level in (0, 3):
                    self.video_pixel_becomes(rtc, (grey, grey, grey))
            subprocess.run(["import", "-window", "root", os.path.join(OUTPUT, "measure-patch.png")],
                           check=True)

            self.conn.send(envelope(rtc_stop=pb.RtcStop()))
            wait_for(lambda: screen_pixel(*CENTER) == BACKGROUND, 15, "the patch gone after rtc_stop")
        finally:
            rtc.close()

        # A new measuring stream shows it again; the end of the session takes it away.
        rtc = RtcDevice()
        try:
            self.start_stream(rtc)
            self.assertIsNotNone(self.patch_position(rtc))
            wait_for(lambda: screen_pixel(*CENTER) != BACKGROUND, 15, "the patch back")
            self.conn.send(envelope(bye=pb.Bye(reason="done")))
            self.conn.close()
            wait_for(lambda: screen_pixel(*CENTER) == BACKGROUND, 15, "the patch gone at session end")
        finally:
            rtc.close()


if __name__ == "__main__":
    import warnings
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main(verbosity=2)
