"""End to end: tavrin-host started with --measure shows the measurement patch on the streamed
display; a device switches its grey with probe messages and finds it in the video it decodes,
where the patch position it receives says. The patch goes away when the stream stops and when
the session ends.

The host runs on a private Xvfb (one 1920 x 1080 display, no window manager) whose root window
is a plain blue; what the screen shows is read back from the X server."""

import os
import re
import subprocess
import unittest

import korvel_pb2 as pb
from host_process import APP_OUTPUT as OUTPUT, AppHost
from rtc_device import RtcDevice, rgb
from tavrin_device import Device, data_until, envelope
from waiting import run_pinging, wait_for

BACKGROUND = (0x30, 0x60, 0xC0)
# 96-pixel square, 24 pixels from the top-right corner of the 1920 x 1080 display.
CENTER = (1920 - 24 - 48, 24 + 48)
VIEW = (1280, 720)
GREYS = {0: 0, 1: 85, 2: 170, 3: 255, 7: 255}


def screen_pixel(x, y, between=None):
    """The X server's pixel at (x, y) as a screen grab sees it; `between` runs while it is taken."""
    text = run_pinging(["import", "-window", "root", "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-"],
                       between, check=True).stdout
    match = re.search(r"\((\d+),(\d+),(\d+)", text.splitlines()[-1])
    return tuple(int(v) for v in match.groups())


def close_to(got, want, tolerance):
    return all(abs(int(g) - w) <= tolerance for g, w in zip(got, want))


class MeasurementEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(OUTPUT, exist_ok=True)
        subprocess.run(["xsetroot", "-solid", "#%02x%02x%02x" % BACKGROUND], check=True)
        cls.host = AppHost(["--measure"])
        cls.device = Device(name="Latency Tablet")
        # The add-device window stays open while the device pairs: closing it ends the link.
        token = cls.host.scanned_pairing_token(os.path.join(OUTPUT, "measure-pair.png"))
        assert cls.device.pair(token).pair_ack.status == pb.HelloAck.OK
        assert cls.host.hook("close pair") == "hook ok"

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def patch_position(self, rtc, timeout=30):
        env = data_until(rtc, "patch_pos", timeout, between=self.conn.keepalive)
        return env and env.patch_pos

    def video_pixel_becomes(self, rtc, colour, timeout=30):
        """Waits for a decoded frame whose pixel at the patch's place is `colour`."""
        x, y = (int(CENTER[0] * VIEW[0] / 1920), int(CENTER[1] * VIEW[1] / 1080))

        def pixel(frame):
            return rgb(frame)[y, x] if (frame.width, frame.height) == VIEW else None

        def shows_colour(frame):
            seen = pixel(frame)
            return seen is not None and close_to(seen, colour, 40)
        rtc.frame_where(shows_colour, timeout, self.conn.keepalive,
                        "video pixel of %s at the patch" % (colour,), describe=pixel)

    def test_patch_follows_probes_on_screen_and_in_the_stream(self):
        self.conn, ack = self.device.login()
        self.assertEqual(ack.hello_ack.status, pb.HelloAck.OK)
        self.conn.send(envelope(viewport=pb.Viewport(width=VIEW[0], height=VIEW[1])))
        self.assertEqual(screen_pixel(*CENTER, self.conn.keepalive), BACKGROUND, "no patch before a stream")

        rtc = RtcDevice()
        try:
            self.conn.start_stream(rtc, codec="H264")
            position = self.patch_position(rtc)
            self.assertIsNotNone(position, "no patch_pos on the data channel")
            self.assertAlmostEqual(position.x, CENTER[0] / 1920, places=4)
            self.assertAlmostEqual(position.y, CENTER[1] / 1080, places=4)

            for level, grey in GREYS.items():
                self.conn.send(envelope(probe=pb.Probe(id=level)))
                wait_for(lambda: screen_pixel(*CENTER, self.conn.keepalive) == (grey, grey, grey), 15,
                         "grey %d on the screen for probe %d" % (grey, level), between=self.conn.keepalive)
                if level in (0, 3):
                    self.video_pixel_becomes(rtc, (grey, grey, grey))
            run_pinging(["import", "-window", "root", os.path.join(OUTPUT, "measure-patch.png")],
                        self.conn.keepalive, check=True)

            self.conn.send(envelope(rtc_stop=pb.RtcStop()))
            wait_for(lambda: screen_pixel(*CENTER, self.conn.keepalive) == BACKGROUND, 15,
                     "the patch gone after rtc_stop",
                     between=self.conn.keepalive)
        finally:
            rtc.close()
        self.conn.keepalive()

        # A new measuring stream shows it again; the end of the session takes it away.
        rtc = RtcDevice()
        try:
            self.conn.start_stream(rtc, codec="H264")
            self.assertIsNotNone(self.patch_position(rtc))
            wait_for(lambda: screen_pixel(*CENTER, self.conn.keepalive) != BACKGROUND, 15, "the patch back",
                     between=self.conn.keepalive)
            self.conn.send(envelope(bye=pb.Bye(reason="done")))
            self.conn.close()
            wait_for(lambda: screen_pixel(*CENTER) == BACKGROUND, 15, "the patch gone at session end")
        finally:
            rtc.close()


if __name__ == "__main__":
    import warnings
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main(verbosity=2)
