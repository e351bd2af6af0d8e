"""End to end: the real session host on the real TLS port, driven by an independent device
client over loopback. Runs inside a private network namespace with a private session bus."""

import hashlib
import os
import ssl
import subprocess
import time
import unittest

import korvel_pb2 as pb
from host_process import SessionHost, session_log_text
from tavrin_device import Connection, Device, DeviceKey, envelope

OK = pb.HelloAck.OK


class SessionEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = SessionHost()
        cls.fingerprint, cls.host_id = cls.host.fingerprint, cls.host.host_id

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def test_tls_versions_and_certificate(self):
        with self.assertRaises((ssl.SSLError, ConnectionResetError, OSError)):
            Connection(tls_max=ssl.TLSVersion.TLSv1_2)
        conn = Connection()
        self.assertEqual(conn.tls_version(), "TLSv1.3")
        self.assertEqual(hashlib.sha256(conn.certificate_der()).hexdigest(), self.fingerprint)
        conn.close()

    def test_pairing_then_session_begins_with_hello_ack(self):
        device = self.host.pair(Device(name="Pixel Tablet"))
        self.assertEqual(device.host_id, self.host_id)
        conn, ack = device.login()
        self.assertTrue(ack.HasField("hello_ack"))
        self.assertEqual(ack.hello_ack.status, OK)
        self.assertEqual(ack.hello_ack.host_id, self.host_id)
        status = self.host.expect("status connected=1")
        self.assertIn("detail=接続中（映像の開始を待っています）", status)
        self.host.expect("event began Pixel Tablet via=ローカル peer=127.0.0.1")
        lock_state, _ = conn.recv_until("screen_lock_state")
        self.assertIsNotNone(lock_state)
        inhibitors = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.ScreenSaver",
             "--object-path", "/org/freedesktop/ScreenSaver", "--method",
             "org.freedesktop.DBus.Properties.Get", "org.freedesktop.DBus.Mock", "Inhibitors"],
            capture_output=True, text=True).stdout
        self.assertIn("Tavrin Host 接続中", inhibitors)

        # A ping is answered with the same time.
        pong = conn.ping(987654321)
        self.assertEqual(pong.pong.client_time_ns, 987654321)

        # A temporary bye ends the session with the device's name in the reason.
        conn.send(envelope(bye=pb.Bye(reason="ignored", temporary=True)))
        self.assertTrue(conn.closed_by_host())
        ended = self.host.expect("event ended")
        self.assertIn("reason=Pixel Tablet が裏に回った（一時的な切断） intentional=0", ended)
        self.host.expect("status connected=0 detail=待機中（Pixel Tablet が裏に回った（一時的な切断））")

    def test_refusals(self):
        device = self.host.pair(Device(name="Refusal Phone"))
        other_key = DeviceKey()
        cases = [
            ("version 3", lambda c: device.hello(c, version=3), pb.HelloAck.BAD_VERSION),
            ("unknown id", lambda c: device.hello(c, device_id="no-such-device"),
             pb.HelloAck.UNKNOWN_DEVICE),
            ("signature over another nonce",
             lambda c: (device.hello(c), device.answer(c, os.urandom(32)))[1],
             pb.HelloAck.AUTH_FAILED),
            ("signature by another key",
             lambda c: device.answer(c, device.hello(c).auth_challenge.nonce, key=other_key),
             pb.HelloAck.AUTH_FAILED),
        ]
        for index, (name, run, status) in enumerate(cases):
            with self.subTest(name):
                conn = Connection(source="127.0.1.%d" % (index + 1))
                answer = run(conn)
                self.assertTrue(answer.HasField("hello_ack"), answer)
                self.assertEqual(answer.hello_ack.status, status)
                self.assertTrue(conn.closed_by_host())

        for index, name in enumerate(["auth_response first", "second hello"]):
            with self.subTest(name):
                conn = Connection(source="127.0.2.%d" % (index + 1))
                if name == "second hello":
                    self.assertTrue(device.hello(conn).HasField("auth_challenge"))
                    device.hello(conn)  # answered by nothing: the connection closes
                else:
                    conn.send(envelope(auth_response=pb.AuthResponse(signature=b"x")))
                self.assertTrue(conn.closed_by_host())

        with self.subTest("pairing tokens"):
            fresh = Device(name="Never")
            self.assertEqual(fresh.pair("not-a-token").pair_ack.status, pb.HelloAck.PAIRING_INVALID)
            token = self.host.mint()
            self.assertEqual(fresh.pair(token).pair_ack.status, OK)
            self.assertEqual(Device(name="Late").pair(token).pair_ack.status,
                             pb.HelloAck.PAIRING_INVALID)

        with self.subTest("nonces are 32 bytes and never repeat"):
            nonces = set()
            for _ in range(10):
                conn = Connection(source="127.0.3.1")
                challenge = device.hello(conn)
                self.assertEqual(len(challenge.auth_challenge.nonce), 32)
                nonces.add(challenge.auth_challenge.nonce)
                conn.close()
            self.assertEqual(len(nonces), 10)

    def test_five_failures_block_one_address_only(self):
        device = self.host.pair(Device(name="Blocked Check"))
        for _ in range(5):
            conn = Connection(source="127.0.4.1")
            self.assertEqual(device.hello(conn, device_id="unknown").hello_ack.status,
                             pb.HelloAck.UNKNOWN_DEVICE)
            conn.close()
        for first in [lambda c: device.hello(c), lambda c: (c.send(pb.Envelope()), c.recv())[1]]:
            conn = Connection(source="127.0.4.1")
            answer = first(conn)
            self.assertEqual(answer.hello_ack.status, pb.HelloAck.RATE_LIMITED)
        conn = Connection(source="127.0.4.2")
        challenge = device.hello(conn)
        self.assertTrue(device.answer(conn, challenge.auth_challenge.nonce).HasField("hello_ack"))
        conn.send(envelope(bye=pb.Bye()))
        self.assertTrue(conn.closed_by_host())
        self.host.expect("event ended Blocked Check")

    def test_handshake_timeout(self):
        silent = Connection(source="127.0.5.1")
        early = Connection(source="127.0.5.2")
        early.close()
        start = time.monotonic()
        self.assertTrue(silent.closed_by_host(timeout=15))
        self.assertGreaterEqual(time.monotonic() - start, 7.0)
        time.sleep(0.5)
        self.assertEqual(session_log_text().count("handshake timeout"), 1)

    def test_replacement_silence_and_removal(self):
        first = self.host.pair(Device(name="First"))
        second = self.host.pair(Device(name="Second"))
        conn1, ack1 = first.login()
        self.assertEqual(ack1.hello_ack.status, OK)
        self.host.expect("event began First")
        conn2, ack2 = second.login()
        self.assertEqual(ack2.hello_ack.status, OK)
        bye, _ = conn1.recv_until("bye")
        self.assertEqual(bye.bye.reason, "新しい接続に切り替え")
        self.assertTrue(bye.bye.no_reconnect)
        self.assertFalse(bye.bye.temporary)
        self.assertIn("reason=新しい接続に切り替え intentional=0", self.host.expect("event ended First"))
        self.host.expect("event began Second")

        # Ten seconds of silence end the session.
        bye, _ = conn2.recv_until("bye", timeout=20)
        self.assertEqual(bye.bye.reason, "接続が切れました（応答なし）")
        self.assertFalse(bye.bye.no_reconnect)
        self.host.expect("status connected=0 detail=待機中（接続が切れました（応答なし））")

        # Removing the connected device ends its session; its next hello is refused.
        conn3, ack3 = second.login()
        self.assertEqual(ack3.hello_ack.status, OK)
        self.host.expect("event began Second")
        self.host.command("remove " + second.device_id)
        bye, _ = conn3.recv_until("bye")
        self.assertEqual(bye.bye.reason, "この端末の登録が削除されました")
        self.assertTrue(bye.bye.no_reconnect)
        conn4 = Connection(source="127.0.6.1")
        self.assertEqual(second.hello(conn4).hello_ack.status, pb.HelloAck.UNKNOWN_DEVICE)


if __name__ == "__main__":
    import warnings
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main(verbosity=2)
