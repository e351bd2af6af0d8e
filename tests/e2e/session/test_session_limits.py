"""End to end: the listener under hostile load. The real session host in a private network
namespace; many loopback source addresses stand for many peers."""

import select
import socket
import struct
import unittest

import korvel_pb2 as pb
from host_process import SessionHost, session_log_text
from tavrin_device import Connection, Device, PORT, envelope
from waiting import wait_for

OK = pb.HelloAck.OK


def raw_connection(source):
    """A plain TCP connection from `source` that never starts TLS."""
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=10, source_address=(source, 0))
    return sock


def closed_at_once(sock, timeout=10.0):
    """True when the host ends the TCP connection (EOF or reset) without sending a byte."""
    ready, _, _ = select.select([sock], [], [], timeout)
    if not ready:
        return False
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def still_open(sock):
    """True when nothing (no byte, no end) has arrived on `sock` yet."""
    ready, _, _ = select.select([sock], [], [], 0)
    return not ready


class HostFixture(unittest.TestCase):
    argv_prefix = []

    @classmethod
    def setUpClass(cls):
        cls.host = SessionHost(cls.argv_prefix)

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def paired_device(self, name, source):
        """A paired device whose connections come from its own loopback address."""
        return self.host.pair(Device(name=name, source=source))

    def login_and_leave(self, device):
        conn, ack = device.login()
        self.assertIsNotNone(ack, "the host closed the login")
        self.assertEqual(ack.hello_ack.status, OK)
        self.host.expect("event began " + device.name)
        conn.send(envelope(bye=pb.Bye()))
        self.assertTrue(conn.closed_by_host())
        self.host.expect("event ended " + device.name)


class DescriptorExhaustion(HostFixture):
    # Few descriptors, so that idle connections use them all up.
    argv_prefix = ["prlimit", "--nofile=64:64", "--"]

    def test_listener_survives_running_out_of_descriptors(self):
        device = self.paired_device("Exhausted Host Phone", "127.0.8.1")
        held = []
        try:
            # Eight addresses with eight connections each may all be in their handshake at once:
            # more than the host has descriptors left.
            for peer in range(8):
                for _ in range(8):
                    held.append(raw_connection("127.0.9.%d" % (peer + 1)))
            wait_for(lambda: any(line in session_log_text()
                                 for line in ("listener accept failed", "listener failed")),
                     30, "the host to run out of descriptors")
        finally:
            for sock in held:
                sock.close()
        self.assertNotIn("listener failed", session_log_text())
        self.login_and_leave(device)


class HandshakeLimits(HostFixture):
    def test_connections_over_the_per_address_bound_close_before_tls(self):
        device = self.paired_device("Bounded Phone", "127.0.10.1")
        held = [raw_connection("127.0.11.1") for _ in range(8)]
        try:
            refused = [raw_connection("127.0.11.1") for _ in range(6)]
            for sock in refused:
                self.assertTrue(closed_at_once(sock), "a ninth connection was kept")
                sock.close()
            self.assertTrue(all(still_open(sock) for sock in held))
            # Another address still gets in, and a device logs in meanwhile.
            other = raw_connection("127.0.11.2")
            self.assertTrue(still_open(other))
            other.close()
            self.login_and_leave(device)
        finally:
            for sock in held:
                sock.close()
        # Refusals are not failures: more than five of them do not block the address.
        again = Device(name=device.name, source="127.0.11.1")
        again.key, again.device_id, again.host_id = device.key, device.device_id, device.host_id
        self.login_and_leave(again)

    def test_oversized_frames_end_a_handshake_but_not_a_session(self):
        device = self.paired_device("Frame Phone", "127.0.12.1")
        timeouts_before = session_log_text().count("handshake timeout")
        huge = Connection()
        huge.send_raw(struct.pack("<I", 16 * 1024 * 1024) + b"\0" * 1024)
        self.assertTrue(huge.closed_by_host(timeout=30))
        self.assertEqual(session_log_text().count("handshake timeout"), timeouts_before,
                         "closed by the handshake deadline, not by the frame limit")

        conn, ack = device.login()
        self.assertEqual(ack.hello_ack.status, OK)
        self.host.expect("event began Frame Phone")
        # After login a frame far above the handshake limit is fine: a ping carrying an
        # unknown field of 200 KiB is still answered.
        body = envelope(ping=pb.Ping(client_time_ns=42)).SerializeToString()
        padding = b"x" * (200 * 1024)
        unknown = b"\xc2\x3e" + encode_varint(len(padding)) + padding  # field 1000, bytes
        conn.send_raw(struct.pack("<I", len(body) + len(unknown)) + body + unknown)
        pong, _ = conn.recv_until("pong")
        self.assertIsNotNone(pong)
        self.assertEqual(pong.pong.client_time_ns, 42)
        conn.send(envelope(bye=pb.Bye()))
        self.assertTrue(conn.closed_by_host())
        self.host.expect("event ended Frame Phone")


def encode_varint(value):
    out = b""
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out += bytes([byte | 0x80])
        else:
            return out + bytes([byte])


if __name__ == "__main__":
    import warnings
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main(verbosity=2)
