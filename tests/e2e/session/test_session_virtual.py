"""End to end: a phone asks for a virtual monitor of its own shape. The host runs on Xorg with
the dummy driver (spare outputs that take added modes); the device's WebRTC side is aiortc."""

import os
import re
import subprocess
import tempfile
import unittest

import korvel_pb2 as pb
from desktop import pointer, tool_output
from paired_session import PairedSession
from rtc_device import RtcDevice, rgb
from tavrin_device import envelope
from waiting import run_pinging, wait_for


# `between` runs while the programs below run (a device's keepalive ping during a session).
def monitors(between=None):
    return tool_output(["xrandr", "--listmonitors"], between)


IMAGES = tempfile.TemporaryDirectory()  # removed as the tests end


def image(colour, width, height, between=None):
    path = os.path.join(IMAGES.name, colour + ".png")
    run_pinging(["convert", "-size", f"{width}x{height}", "xc:" + colour, path], between, check=True)
    return path


class VirtualMonitorEndToEnd(PairedSession):
    device_name = "Phone"
    device_kind = pb.Hello.ANDROID_PHONE

    def frame_where(self, rtc, predicate):
        return rtc.frame_where(predicate, 60, between=self.conn.keepalive)

    def test_mirrored_monitor_under_the_shield_streams_the_desktop_not_black(self):
        # Mirroring moves the physical screen onto the monitor's area: its shield window must
        # not go there, or the device gets a black picture.
        ping = self.conn.keepalive
        run_pinging(["display", "-window", "root", image("red", 1920, 1080, ping)], ping)
        self.conn.send(envelope(screen_shield=pb.ScreenShield(mode=pb.ScreenShield.ON)))
        env, _ = self.conn.recv_until("screen_shield_state", timeout=30)
        self.assertTrue(env is not None and env.screen_shield_state.on)
        self.conn.send(envelope(viewport=pb.Viewport(width=1080, height=2400)))
        rtc = RtcDevice()
        try:
            self.conn.start_stream(rtc, 60, codec="H264", display_uuid="virtual-mirror")
            wait_for(lambda: re.search(r"DUMMY0 1920/\d+x1080/\d+\+1920\+0", monitors(ping)), 120,
                     "the screen mirroring the monitor", between=ping)

            def red_centre_row(frame):
                row = rgb(frame)[frame.height // 2]
                red = sum(1 for r, g, _ in row if r > 200 and g < 60)
                return red > 0.9 * frame.width
            self.frame_where(rtc, red_centre_row)
        finally:
            rtc.close()
        # The mirror's burst of screen changes blacked the panel out once, not once per change.
        self.assertEqual(self.host.stderr().count("shield blackout on"), 1, self.host.stderr())
        self.conn.send(envelope(screen_shield=pb.ScreenShield(mode=pb.ScreenShield.OFF)))
        self.conn.send(envelope(rtc_stop=pb.RtcStop()))
        self.conn.send(envelope(bye=pb.Bye(reason="done")))
        wait_for(lambda: "Tavrin" not in monitors(), 30, "the monitor removed")
        self.conn.close()
        # The next test goes on with a session of its own.
        type(self).conn, ack = self.device.login()
        self.assertEqual(ack.hello_ack.status, pb.HelloAck.OK)

    def test_phone_gets_a_monitor_of_its_shape_that_follows_it_and_goes_with_bye(self):
        # The physical screen is red; display sets the root background and exits with status 1.
        ping = self.conn.keepalive
        run_pinging(["display", "-window", "root", image("red", 1920, 1080, ping)], ping)
        self.conn.send(envelope(viewport=pb.Viewport(width=1080, height=2400)))
        self.conn.send(envelope(rtc_start=pb.RtcStart(codec="H264", display_uuid="virtual")))
        self.conn.recv_offer(timeout=60)
        # 1080 x 2400 pixels at 100 %: 600 x 1333 points, beside the 1920 x 1080 screen.
        self.assertRegex(monitors(ping), r"Android\(Tavrin\) 600/\d+x1333/\d+\+1920\+0",
                         self.host.stderr())

        # A green window on the monitor (no window manager: placed where asked), then a stream
        # of it; the monitor made by the first start is reused.
        window = subprocess.Popen(["display", "-geometry", "+1970+100", "-borderwidth", "0",
                                   image("lime", 500, 1100, ping)])
        self.addCleanup(window.wait)
        self.addCleanup(window.kill)
        wait_for(lambda: run_pinging(["import", "-window", "root", "-crop", "1x1+2220+666", "txt:-"],
                                     ping).stdout.find("lime") >= 0, 120, "the green window", between=ping)
        rtc = RtcDevice()
        try:
            self.conn.start_stream(rtc, 60, codec="H264", display_uuid="virtual")
            self.assertEqual(monitors(ping).count("Tavrin"), 1)

            # The stream shows the monitor: the window green, the root around it red (the
            # pointer sits in the middle, where the host put it).
            def green_monitor(frame):
                if (frame.width, frame.height) != (600, 1332):
                    return False
                pixels = rgb(frame)
                r, g, _ = pixels[400, 200]
                edge_r, edge_g, _ = pixels[40, 10]
                return g > 200 and r < 60 and edge_r > 200 and edge_g < 60
            self.frame_where(rtc, green_monitor)

            # The device's pointer lands on the monitor.
            self.conn.send(envelope(mouse_move=pb.MouseMove(x=0.5, y=0.5)))
            wait_for(lambda: pointer(ping) == (2220, 666), 120, "the pointer on the monitor",
                     between=ping)

            # Turned sideways: the same monitor takes the new shape, and so do the frames.
            self.conn.send(envelope(viewport=pb.Viewport(width=2400, height=1080)))
            wait_for(lambda: re.search(r"Android\(Tavrin\) 1333/\d+x600/", monitors(ping)), 120,
                     "the monitor turned sideways", between=ping)
            self.frame_where(rtc, lambda f: abs(f.width - 1333) <= 4 and abs(f.height - 600) <= 4)
        finally:
            rtc.close()

        self.conn.send(envelope(bye=pb.Bye(reason="done")))
        wait_for(lambda: "Tavrin" not in monitors(), 30, "the monitor removed")
        self.assertIn("Monitors: 1", monitors())


    def test_quitting_the_host_removes_the_monitor(self):
        self.conn.close()
        self.conn, ack = self.device.login()
        self.assertEqual(ack.hello_ack.status, pb.HelloAck.OK)
        self.conn.send(envelope(viewport=pb.Viewport(width=1080, height=2400)))
        self.conn.send(envelope(rtc_start=pb.RtcStart(codec="H264", display_uuid="virtual-mirror")))
        self.conn.recv_offer(timeout=60)
        self.assertIn("Tavrin", monitors())
        self.assertRegex(monitors(), r"DUMMY0 1920/\d+x1080/\d+\+1920\+0")  # mirroring it
        self.host.stop()
        self.assertNotIn("Tavrin", monitors())
        self.assertRegex(monitors(), r"DUMMY0 1920/\d+x1080/\d+\+0\+0")
        self.assertIn("Monitors: 1", monitors())

if __name__ == "__main__":
    unittest.main()
