"""End to end: clipboard sharing between tavrin-host on a private X server and the device
client. Another application on the host's desktop is xclip.

The host is paired through its add-device window (the link is copied to the clipboard and read
back), then the device logs in and switches sharing on."""

import hashlib
import struct
import subprocess
import unittest
import zlib

import korvel_pb2 as pb
from host_process import AppHost
from tavrin_device import Device, envelope, token_of
from waiting import wait_for

OK = pb.HelloAck.OK


def xclip_read(target="UTF8_STRING"):
    return subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", target],
                          capture_output=True, timeout=10).stdout


def xclip_copy(data, target="UTF8_STRING"):
    """Another application copies `data` (bytes) and keeps offering it."""
    subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-i"], input=data,
                   check=True, timeout=10)


def png(width, height, rgb):
    """A small PNG of one colour."""
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


class ClipboardEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = AppHost()
        cls.hook("open pair")
        cls.host.dump_showing("pair", "button: リンクをコピー", 20)
        cls.hook("click pair リンクをコピー")
        link = cls.wait_for(lambda: xclip_read().decode().startswith("kvl://") and xclip_read(),
                            "the copied pairing link").decode()
        token = token_of(link)
        cls.device = Device(name="Clip Tablet")
        assert cls.device.pair(token).pair_ack.status == OK
        cls.hook("close pair")
        cls.conn, ack = cls.device.login()
        assert ack.hello_ack.status == OK
        cls.conn.send(envelope(clipboard_settings=pb.ClipboardSettings(enabled=True)))

    @classmethod
    def tearDownClass(cls):
        cls.conn.close()
        cls.host.stop()

    @classmethod
    def hook(cls, command):
        answer = cls.host.hook(command)
        assert answer == "hook ok", answer

    @classmethod
    def wait_for(cls, check, message, timeout=20.0):
        """wait_for that keeps the session alive, once there is one."""
        conn = getattr(cls, "conn", None)
        return wait_for(check, timeout, message, between=conn and conn.keepalive)

    def recv_until(self, conn, case, timeout=20.0):
        """Envelopes until one of `case`; pings keep the session alive meanwhile."""
        env, _ = conn.recv_until(case, timeout, between=self.conn.keepalive)
        if env is not None:
            return env
        self.fail("no %s from the host; host log: %s" % (case, self.host.stderr()[-3000:]))

    def test_1_device_text_reaches_the_x_clipboard(self):
        # (Its arrival also shows that sharing is on.)
        self.conn.send(envelope(clipboard=pb.Clipboard(text="端末から\nもう一行")))
        self.wait_for(lambda: xclip_read() == "端末から\nもう一行".encode(),
                      "the device's text on the X clipboard")

    def test_2_text_copied_on_the_host_reaches_the_device(self):
        # Neither the pairing link (on the clipboard when sharing began) nor the device's own
        # text comes back: the first text the device gets is the new copy.
        xclip_copy("ホストでコピー ✓".encode())
        env = self.recv_until(self.conn, "clipboard")
        self.assertEqual(env.clipboard.text, "ホストでコピー ✓")

    # Clipboard images travel as file transfers on the device's file channel.

    def test_3_device_image_becomes_the_x_clipboard_image(self):
        image = png(6, 4, (200, 40, 10))
        files, ack = self.device.login(channel=pb.Hello.FILES)
        self.assertEqual(ack.hello_ack.status, OK)
        try:
            files.send(envelope(file_offer=pb.FileOffer(
                id="clip-1", name="clip.png", size=len(image),
                sha256=hashlib.sha256(image).digest(), mime="image/png", clipboard=True)))
            accept = self.recv_until(files, "file_accept")
            self.assertEqual((accept.file_accept.id, accept.file_accept.offset), ("clip-1", 0))
            files.send(envelope(file_chunk=pb.FileChunk(id="clip-1", offset=0, data=image)))
            files.send(envelope(file_end=pb.FileEnd(id="clip-1")))
            result = self.recv_until(files, "file_result")
            self.assertTrue(result.file_result.ok, result.file_result.error)
            self.wait_for(lambda: xclip_read("image/png") == image,
                          "the device's image on the X clipboard")
        finally:
            files.close()

    def test_4_image_copied_on_the_host_reaches_the_device(self):
        image = png(5, 5, (10, 90, 250))
        files, ack = self.device.login(channel=pb.Hello.FILES)
        self.assertEqual(ack.hello_ack.status, OK)
        try:
            xclip_copy(image, "image/png")
            offer = self.recv_until(files, "file_offer").file_offer
            self.assertTrue(offer.clipboard)
            self.assertRegex(offer.name, r"^Mac-.{8}\.png$")
            self.assertEqual(offer.size, len(image))
            self.assertEqual(offer.sha256, hashlib.sha256(image).digest())
            files.send(envelope(file_accept=pb.FileAccept(id=offer.id, offset=0)))
            end, others = files.recv_until("file_end", timeout=20)
            self.assertIsNotNone(end)
            received = b"".join(e.file_chunk.data for e in others
                                if e.WhichOneof("msg") == "file_chunk")
            self.assertEqual(received, image)
            files.send(envelope(file_result=pb.FileResult(id=offer.id, ok=True)))
        finally:
            files.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
