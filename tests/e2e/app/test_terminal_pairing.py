"""End to end: tavrin-host on a screen nobody sees (scripts/run.sh without a desktop starts it
with --pair-in-terminal) prints the pairing link and its QR code on standard output; the device
client pairs with the link it reads there, as a user would scan it."""

import os
import unittest

import korvel_pb2 as pb
from host_process import APP_BIN, HostProcess, session_log_text
from tavrin_device import Device, connect_when_listening, token_of

LIFETIME = 15  # seconds: long enough for a busy machine to pair, short enough to wait for


class TerminalPairing(unittest.TestCase):
    def test_links_in_the_terminal_until_a_device_pairs(self):
        # Not an AppHost: waiting for the hook's "ready" would skip a link printed before it.
        env = dict(os.environ, TAVRIN_HOST_TEST_HOOK="1")
        host = HostProcess([APP_BIN, "--pair-in-terminal", "--pair-lifetime", str(LIFETIME)],
                           env=env)
        try:
            first = host.expect("kvl://pair?")
            connect_when_listening().close()
            # A new link when the first expires; the first no longer pairs.
            host.expect("有効期限が切れました", timeout=LIFETIME + 30)
            second = host.expect("kvl://pair?")
            self.assertNotEqual(token_of(first), token_of(second))
            late = Device(name="Late").pair(token_of(first))
            self.assertEqual(late.pair_ack.status, pb.HelloAck.PAIRING_INVALID)

            device = Device(name="Pixel Tablet")
            self.assertEqual(device.pair(token_of(second)).pair_ack.status, pb.HelloAck.OK)
            host.expect("✅ Pixel Tablet を登録しました")
            again = Device(name="Again").pair(token_of(second))
            self.assertEqual(again.pair_ack.status, pb.HelloAck.PAIRING_INVALID, "one use")

            # The QR code came with each link, half blocks on a white background.
            qr = [line for line in host.lines if line.startswith("\x1b[30;107m")]
            self.assertGreater(len(qr), 20)
            self.assertTrue(any("█" in line or "▀" in line for line in qr))
            log = session_log_text()
            for link in (first, second):
                self.assertNotIn(token_of(link), log, "the token never goes to the log")
        finally:
            host.stop()


if __name__ == "__main__":
    unittest.main()
