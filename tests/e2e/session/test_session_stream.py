"""End to end: a device asks for the screen and receives it over WebRTC. The host runs on a
private X server showing four coloured quadrants; the device's WebRTC side is aiortc."""

import os
import queue
import subprocess
import tempfile
import time
import unittest

import korvel_pb2 as pb
from desktop import speakers_muted
from paired_session import PairedSession
from rtc_device import RtcDevice, peak, rgb
from tavrin_device import data_until, envelope, frame as frame_bytes
from waiting import first_item, wait_for

QUADRANTS = [((0.25, 0.25), (255, 0, 0)), ((0.75, 0.25), (0, 255, 0)),
             ((0.25, 0.75), (0, 0, 255)), ((0.75, 0.75), (255, 255, 0))]


def show_quadrants():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "quadrants.png")
        subprocess.run(["convert", "-size", "960x540", "xc:red", "xc:lime", "+append",
                        os.path.join(folder, "top.png")], check=True)
        subprocess.run(["convert", "-size", "960x540", "xc:blue", "xc:yellow", "+append",
                        os.path.join(folder, "bottom.png")], check=True)
        subprocess.run(["convert", os.path.join(folder, "top.png"), os.path.join(folder, "bottom.png"),
                        "-append", path], check=True)
        # display sets the root window's background and exits with status 1 all the same.
        subprocess.run(["display", "-window", "root", path], check=False)


class StreamEndToEnd(PairedSession):
    device_name = "Stream Tablet"

    @classmethod
    def setUpClass(cls):
        show_quadrants()
        subprocess.run(["xdotool", "mousemove", "100", "100"], check=True)
        super().setUpClass()

    def start_stream(self, rtc, **request):
        offer, candidates = self.conn.start_stream(rtc, **request)
        self.assertTrue(any("127.0.0.1" in c[2] for c in candidates), candidates)
        return offer

    def data_until(self, rtc, case, timeout=15):
        return data_until(rtc, case, timeout, between=self.conn.keepalive)

    def play_tone(self):
        """A 440 Hz tone for 20 s on the default output, ended with the test."""
        tone = subprocess.Popen(
            "sox -n -r 48000 -c 2 -b 16 -e signed -t raw - synth 20 sine 440 vol 0.5 | "
            "pacat --rate=48000 --channels=2 --format=s16le", shell=True)
        self.addCleanup(tone.wait)
        self.addCleanup(tone.kill)

    def test_1_stream_shows_the_screen_and_talks_on_the_data_channel(self):
        self.conn.send(envelope(rtc_start=pb.RtcStart(codec="H264")))
        notice, _ = self.conn.recv_until("notice", keepalive=True)
        self.assertEqual(notice.notice.level, pb.Notice.ERROR)

        self.conn.send(envelope(viewport=pb.Viewport(width=1280, height=720)))
        self.conn.send(envelope(rtc_start=pb.RtcStart(codec="H264", display_uuid="gone")))
        notice, _ = self.conn.recv_until("notice", keepalive=True)
        self.assertEqual(notice.notice.text, "選んだ画面が見つからないので、メイン画面を映します")

        rtc = RtcDevice()
        try:
            offer, _ = self.conn.answer_offer(rtc)
            self.assertIn("H264", offer)

            frame = rtc.frame_where(lambda f: f.width == 1280, 30, self.conn.keepalive,
                                    "video frame 1280 pixels wide")
            self.assertEqual((frame.width, frame.height), (1280, 720))
            pixels = rgb(frame)
            for (fx, fy), colour in QUADRANTS:
                sample = pixels[int(fy * 720), int(fx * 1280)]
                for got, want in zip(sample, colour):
                    self.assertLess(abs(int(got) - want), 40, (fx, fy, sample, colour))

            region = self.data_until(rtc, "capture_region")
            self.assertIsNotNone(region)
            self.assertEqual((region.capture_region.width, region.capture_region.height), (1280, 720))
            # Once a second; the codec is named once the answer has been negotiated.
            codecs = []
            for _ in range(4):
                stats = self.data_until(rtc, "stats", timeout=3)
                self.assertIsNotNone(stats)
                codecs.append(stats.stats.codec)
            self.assertIn("video/H264", codecs)

            rtc.send(frame_bytes(envelope(ping=pb.Ping(client_time_ns=4242))))
            pong = self.data_until(rtc, "pong")
            self.assertIsNotNone(pong)
            self.assertEqual(pong.pong.client_time_ns, 4242)

            subprocess.run(["xdotool", "mousemove", "960", "540"], check=True)
            pointer = None
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                pointer = self.data_until(rtc, "pointer_pos", timeout=2)
                if pointer and abs(pointer.pointer_pos.x - 0.5) < 0.01:
                    break
            self.assertIsNotNone(pointer)
            self.assertAlmostEqual(pointer.pointer_pos.x, 0.5, places=2)
            self.assertAlmostEqual(pointer.pointer_pos.y, 0.5, places=2)
            self.assertTrue(pointer.pointer_pos.visible)

            # A stop keeps the session: the control connection still answers.
            self.conn.send(envelope(rtc_stop=pb.RtcStop()))
            self.host.expect("status connected=1 detail=映像を一時停止中（端末のアプリが裏に回っています）")
        finally:
            rtc.close()
        pong = self.conn.ping(7)
        self.assertIsNotNone(pong)
        self.assertEqual(pong.pong.client_time_ns, 7)

    def test_2_second_start_replaces_the_stream_and_cursor_images_come_for_local_cursor(self):
        self.conn.send(envelope(viewport=pb.Viewport(width=960, height=540)))
        first = RtcDevice()
        second = RtcDevice()
        try:
            self.start_stream(first, codec="H264")
            first.frame_where(timeout=30, between=self.conn.keepalive)
            self.start_stream(second, codec="H264", local_cursor=True)
            second.frame_where(timeout=30, between=self.conn.keepalive)
            cursor = self.data_until(second, "cursor_image")
            self.assertIsNotNone(cursor)
            self.assertEqual(cursor.cursor_image.png[:8], b"\x89PNG\r\n\x1a\n")
            # Nothing of the old stream follows: its data channel hears nothing new.
            while not first.data.empty():
                first.data.get_nowait()
            for _ in range(4):
                self.conn.keepalive()
                time.sleep(0.5)
            self.assertTrue(first.data.empty())
        finally:
            first.close()
            second.close()
        self.conn.send(envelope(rtc_stop=pb.RtcStop()))

    def test_3_audio_reaches_the_device_while_a_tone_plays(self):
        self.conn.send(envelope(viewport=pb.Viewport(width=640, height=360)))
        self.play_tone()
        rtc = RtcDevice()
        try:
            offer = self.start_stream(rtc, codec="H264", audio=True)
            self.assertIn("opus", offer.lower())
            loud = first_item(rtc.audio_frames, lambda f: peak(f) >= 1000,
                              20, between=self.conn.keepalive)
            self.assertIsNotNone(loud, "no loud audio frame")
            self.conn.send(envelope(rtc_stop=pb.RtcStop()))
        finally:
            rtc.close()

    def test_4_speakers_muted_for_the_stream_still_send_their_sound(self):
        self.conn.send(envelope(viewport=pb.Viewport(width=640, height=360)))
        self.play_tone()
        rtc = RtcDevice()
        try:
            self.start_stream(rtc, codec="H264", audio=True, mute_host_audio=True)
            wait_for(speakers_muted, 10, "the stream to mute the speakers", between=self.conn.keepalive)
            # Only what came after the mute counts. Asking pactl once per frame instead took a
            # busy computer longer than the frames took to come.
            while not rtc.audio_frames.empty():
                rtc.audio_frames.get_nowait()
            heard = 0
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and heard < 25:  # half a second of loud frames
                self.conn.keepalive()
                try:
                    frame = rtc.audio_frames.get(timeout=1)
                except queue.Empty:
                    continue
                if peak(frame) >= 1000:
                    heard += 1
            self.assertGreaterEqual(heard, 25, "no sound while the speakers were muted")
            self.assertTrue(speakers_muted(), "the speakers came back during the stream")
            self.conn.send(envelope(rtc_stop=pb.RtcStop()))
            wait_for(lambda: not speakers_muted(), 10, "the stop to give the speakers back",
                     between=self.conn.keepalive)
        finally:
            rtc.close()


    def test_3_a_server_without_a_spare_output_streams_the_main_screen_instead(self):
        # Xvfb has no output that takes added modes: no virtual monitor can be made.
        self.conn.send(envelope(viewport=pb.Viewport(width=960, height=540)))
        self.conn.send(envelope(rtc_start=pb.RtcStart(codec="H264", display_uuid="virtual")))
        notice, _ = self.conn.recv_until("notice", keepalive=True)
        self.assertIsNotNone(notice)
        self.assertEqual(notice.notice.level, pb.Notice.WARN)
        self.assertEqual(notice.notice.text, "仮想モニターを作れなかったので、メイン画面を映します")
        offer, _ = self.conn.recv_until("sdp", timeout=30, keepalive=True)
        self.assertIsNotNone(offer)
        self.conn.send(envelope(rtc_stop=pb.RtcStop()))

if __name__ == "__main__":
    import warnings
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main(verbosity=2)
