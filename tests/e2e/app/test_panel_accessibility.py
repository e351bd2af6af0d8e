"""End to end, as assistive technology sees the tray panel: tavrin-host under a private X server
and buses with the accessibility bus, a device sending it a file chunk by chunk, the panel read
and pressed through AT-SPI and the X server's test extension.

While the file comes in, each chunk the device sends is a change of the transfer list; the row's
"取り消し" must stay the same accessible object across those changes, and a press held on it
while the list changes must still cancel the transfer."""

import hashlib
import os
import subprocess
import threading
import unittest

import korvel_pb2 as pb
from accessibility import AccessibilityBus, centre, find_all, path_of, pressed, window
from host_process import AppHost
from tavrin_device import Device, envelope, token_of
from waiting import wait_for

OK = pb.HelloAck.OK
SIZE = 50_000_000  # never sent whole: the test cancels it
CHUNK = 200_000    # each chunk moves the shown count by 0.2 MB
UPDATES = 10


class IncomingFile:
    """A file the device offers and sends one chunk at a time."""

    def __init__(self, files, file_id, name):
        self.files, self.id, self.offset = files, file_id, 0
        files.send(envelope(file_offer=pb.FileOffer(
            id=file_id, name=name, size=SIZE, sha256=hashlib.sha256(b"never whole").digest())))

    def send_chunk(self):
        self.files.send(envelope(file_chunk=pb.FileChunk(
            id=self.id, offset=self.offset, data=os.urandom(CHUNK))))
        self.offset += CHUNK
        assert self.offset < SIZE, "the count never changed on the panel"


class PanelThroughAccessibility(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Class cleanups run also when the set-up fails half way, last added first.
        cls.a11y = AccessibilityBus()
        cls.addClassCleanup(cls.a11y.stop)
        cls.host = AppHost(env={"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"})
        cls.addClassCleanup(cls.host.stop)
        cls.app = cls.a11y.application(cls.host.proc.pid)

    def paired_device(self):
        self.assertEqual(self.host.hook("open pair"), "hook ok")
        wait_for(lambda: self.host.hook("click pair リンクをコピー") == "hook ok", message="the link")
        link = wait_for(lambda: (lambda line: line[len("hook clipboard "):] if "kvl://" in line
                                 else None)(self.host.hook("clipboard")), message="the copied link")
        device = Device(name="Pixel Tablet")
        self.assertEqual(device.pair(token_of(link)).pair_ack.status, OK)
        self.assertEqual(self.host.hook("close pair"), "hook ok")
        return device

    def panel(self):
        return wait_for(lambda: window(self.app, "Tavrin Host"), message="the panel's window")

    def count_shown(self):
        """The byte counts the panel shows for the incoming file ("0.4 MB / 50.0 MB")."""
        counts = find_all(self.panel(), role="label",
                          predicate=lambda name: name.endswith(" / 50.0 MB"))
        return counts[0].get_name() if len(counts) == 1 else None

    def cancel_button(self):
        buttons = find_all(self.panel(), role="push button", name="取り消し")
        return buttons[0] if len(buttons) == 1 else None

    def next_update(self, incoming, ping):
        """Sends chunks until the panel shows a new count: one update of the list seen."""
        ping()
        before = self.count_shown()

        def one_more():
            ping()
            incoming.send_chunk()
        one_more()
        return wait_for(lambda: (lambda now: now if now and now != before else None)(
            self.count_shown()), message="a new count after " + str(before), between=one_more)

    def keep_alive_in_background(self, control):
        """Keeps the control connection alive from a thread of its own, as a device does whatever
        its screen is busy with: on a loaded machine one walk of the panel's accessible tree can
        outlast the 10 s of silence after which the host ends the session. Returns the check the
        test calls between its steps, which fails once the host has closed the connection; its
        stop() ends the pings before the test uses the connection itself."""
        stop, failure = threading.Event(), []

        def run():
            while not stop.wait(0.5):
                try:
                    control.keepalive()
                except AssertionError as e:
                    failure.append(e)
                    return
        thread = threading.Thread(target=run, name="keepalive", daemon=True)
        thread.start()

        def check():
            if failure:
                raise failure[0]
        check.stop = lambda: (stop.set(), thread.join())
        self.addCleanup(check.stop)
        return check

    def test_cancel_stays_one_object_and_a_held_press_cancels(self):
        device = self.paired_device()
        control, ack = device.login()
        self.addCleanup(control.close)
        self.assertEqual(ack.hello_ack.status, OK)
        ping = self.keep_alive_in_background(control)
        files, ack = device.login(channel=pb.Hello.FILES)
        self.addCleanup(files.close)
        self.assertEqual(ack.hello_ack.status, OK)
        self.assertEqual(self.host.hook("show panel"), "hook ok")

        incoming = IncomingFile(files, "big-1", "big.bin")
        accept, _ = files.recv_until("file_accept", between=ping)
        self.assertEqual(accept.file_accept.offset, 0)
        self.next_update(incoming, ping)
        cancel = wait_for(self.cancel_button, message="取り消し", between=ping)
        first = path_of(cancel)
        self.assertTrue(find_all(self.panel(), role="label", name="↓ big.bin"))

        for _ in range(UPDATES):
            self.next_update(incoming, ping)
            now = self.cancel_button()
            self.assertIsNotNone(now)
            self.assertEqual(path_of(now), first, "取り消し was made again by a list update")

        # Press, let the list change under the held button, release: the transfer is cancelled.
        # The rows keep their place and texts under the held press.
        x, y = centre(self.cancel_button())
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "mousedown", "1"], check=True)
        try:
            wait_for(lambda: pressed(self.cancel_button()), message="取り消し held down",
                     between=ping)
            before = self.count_shown()
            for _ in range(3):
                ping()
                incoming.send_chunk()
            self.assertTrue(pressed(self.cancel_button()), "the update let go of the press")
            self.assertEqual(self.count_shown(), before, "the row changed under the held press")
        finally:
            subprocess.run(["xdotool", "mouseup", "1"], check=True)
        cancelled, _ = files.recv_until("file_cancel", between=ping)
        self.assertIsNotNone(cancelled, "the press held across an update cancelled nothing")
        self.assertEqual((cancelled.file_cancel.id, cancelled.file_cancel.reason),
                         ("big-1", "Mac で取り消しました"))
        wait_for(lambda: find_all(self.panel(), role="label", name="取り消しました"),
                 message="the cancelled row", between=ping)
        self.assertIsNone(self.cancel_button())

        ping.stop()
        control.send(envelope(bye=pb.Bye(reason="done", temporary=False)))
        self.assertTrue(control.closed_by_host())


if __name__ == "__main__":
    unittest.main(verbosity=2)
