"""End to end: file transfers over the device's real file channel (a second TLS connection
that says FILES in its hello and signs the challenge), against the real session host, inside
a private network namespace. The device side is the independent client of tests/e2e/client."""

import glob
import hashlib
import os
import tempfile
import unittest

import korvel_pb2 as pb
from host_process import SessionHost
from tavrin_device import Device, envelope

OK = pb.HelloAck.OK
FILES = pb.Hello.FILES
CHUNK = 65536


def downloads():
    return os.path.join(os.environ["HOME"], "Downloads")


def partial_files(content):
    """The host's partial files of this content."""
    data = os.environ.get("XDG_DATA_HOME", os.path.join(os.environ["HOME"], ".local/share"))
    name = hashlib.sha256(content).hexdigest() + "-%d.part" % len(content)
    return glob.glob(os.path.join(data, "Korvel", "incoming", name))


def content(size, seed):
    block = hashlib.sha256(seed.encode()).digest() * 2048  # 64 KiB
    return (block * (size // len(block) + 1))[:size]


class FileChannelEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = SessionHost()

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def session(self, name):
        device = self.host.pair(Device(name=name))
        control, ack = device.login()
        self.assertEqual(ack.hello_ack.status, OK)
        self.host.expect("event began " + name)
        self.addCleanup(control.close)
        return device, control

    def file_channel(self, device):
        conn, ack = device.login(channel=FILES)
        self.assertIsNotNone(ack)
        self.assertEqual(ack.hello_ack.status, OK)
        self.assertEqual(len(ack.hello_ack.addresses), 0)
        self.addCleanup(conn.close)
        return conn

    def offer(self, conn, tid, name, data):
        conn.send(envelope(file_offer=pb.FileOffer(
            id=tid, name=name, size=len(data), sha256=hashlib.sha256(data).digest())))
        answer = conn.recv(timeout=20)
        self.assertIsNotNone(answer)
        return answer

    def send_chunks(self, conn, tid, data, start, stop):
        for at in range(start, stop, CHUNK):
            piece = data[at:min(at + CHUNK, stop)]
            conn.send(envelope(file_chunk=pb.FileChunk(id=tid, offset=at, data=piece)))

    def test_received_file_resumes_after_a_lost_connection_and_lands_verified(self):
        device, control = self.session("Resume Phone")
        data = content(5_000_000, "resume")
        conn = self.file_channel(device)
        answer = self.offer(conn, "first-try", "holiday video.mp4", data)
        self.assertEqual(answer.WhichOneof("msg"), "file_accept")
        self.assertEqual(answer.file_accept.offset, 0)
        self.send_chunks(conn, "first-try", data, 0, 3_000_000)
        self.host.expect("transfers holiday video.mp4:sending:")
        self.assertEqual(len(partial_files(data)), 1)
        conn.close()  # the connection drops at 3,000,000 bytes
        self.host.expect("transfers holiday video.mp4:failed:3000000/5000000")

        again = self.file_channel(device)
        answer = self.offer(again, "second-try", "holiday video.mp4", data)
        self.assertEqual(answer.WhichOneof("msg"), "file_accept")
        self.assertEqual(answer.file_accept.offset, 3_000_000)
        self.send_chunks(again, "second-try", data, 3_000_000, len(data))
        again.send(envelope(file_end=pb.FileEnd(id="second-try")))
        result, _ = again.recv_until("file_result", timeout=60)
        self.assertIsNotNone(result)
        self.assertTrue(result.file_result.ok, result.file_result.error)
        self.assertEqual(result.file_result.saved_name, "holiday video.mp4")
        saved = self.host.expect("file received ").split(" ", 2)[2]
        self.assertEqual(saved, os.path.join(downloads(), "holiday video.mp4"))
        with open(saved, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(partial_files(data), [])
        # Losing the file channel never ended the session.
        self.assertIsNotNone(control.ping(7, timeout=20))

    def test_file_channel_needs_the_sessions_device_and_replaces_an_older_one(self):
        lonely = self.host.pair(Device(name="Lonely Tablet"))
        conn, ack = lonely.login(channel=FILES)
        self.addCleanup(conn.close)
        self.assertEqual(ack.hello_ack.status, pb.HelloAck.NO_SESSION)
        self.assertTrue(conn.closed_by_host())

        device, control = self.session("Owner Phone")
        conn, ack = lonely.login(channel=FILES)
        self.addCleanup(conn.close)
        self.assertEqual(ack.hello_ack.status, pb.HelloAck.NO_SESSION)
        self.assertTrue(conn.closed_by_host())

        first = self.file_channel(device)
        second = self.file_channel(device)
        self.assertTrue(first.closed_by_host())
        answer = self.offer(second, "small", "note.txt", b"hello")
        self.assertEqual(answer.WhichOneof("msg"), "file_accept")

        # The session's end closes its file channel; a refused login is not counted as failure.
        self.host.command("disconnect")
        self.host.expect("event ended Owner Phone")
        self.assertTrue(second.closed_by_host())
        for _ in range(6):
            conn, ack = lonely.login(channel=FILES)
            self.assertEqual(ack.hello_ack.status, pb.HelloAck.NO_SESSION)
            conn.close()

    def test_host_sends_a_file_the_device_receives_whole(self):
        device, control = self.session("Receiving Phone")
        data = content(700_000, "outgoing")
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        path = os.path.join(folder.name, "from host.bin")
        with open(path, "wb") as f:
            f.write(data)
        conn = self.file_channel(device)
        self.host.command("send " + path)
        offer, _ = conn.recv_until("file_offer", timeout=30)
        self.assertIsNotNone(offer)
        o = offer.file_offer
        self.assertEqual((o.name, o.size, o.sha256), ("from host.bin", len(data),
                                                     hashlib.sha256(data).digest()))
        conn.send(envelope(file_accept=pb.FileAccept(id=o.id, offset=0)))
        received = b""
        while True:
            env = conn.recv(timeout=60)
            self.assertIsNotNone(env)
            case = env.WhichOneof("msg")
            if case == "file_chunk":
                self.assertEqual(env.file_chunk.offset, len(received))
                self.assertLessEqual(len(env.file_chunk.data), CHUNK)
                received += env.file_chunk.data
            elif case == "file_end":
                break
        self.assertEqual(received, data)
        conn.send(envelope(file_result=pb.FileResult(id=o.id, ok=True, saved_name=o.name)))
        self.assertEqual(self.host.expect("file sent "), "file sent from host.bin ok=1 error=")


if __name__ == "__main__":
    unittest.main()
