"""End to end: tavrin-host on a screen nobody sees (scripts/run.sh without a desktop starts it
with --pair-in-terminal) prints the pairing link and its QR code on standard output, with the
addresses the link offers; the device client pairs with the link it reads there, as a user would
scan it. Without an address devices may use, it says why instead.

Runs in a private network namespace with only lo up; each test adds the links it needs."""

import os
import subprocess
import unittest
import urllib.parse

import korvel_pb2 as pb
from host_process import APP_BIN, HostProcess, session_log_text
from tavrin_device import Device, connect_when_listening, token_of

LIFETIME = 15  # seconds: long enough for a busy machine to pair, short enough to wait for
REACH = "tavrin-host: devices reach this host on TCP port 47800 at: "


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True)


def addresses_of(link):
    return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(link).query))["a"]


class TerminalPairing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True,
                               check=True).stdout.splitlines()
        if len(links) != 1:
            raise AssertionError("must run in a private network namespace with only lo: %r" % links)

    def add_link(self, name, cidr):
        """An interface `name` with the address `cidr`, up, until the test ends: a veth pair
        whose far end stays down (the kernel may have no dummy driver)."""
        ip("link", "add", name, "type", "veth", "peer", "name", "far-" + name)
        self.addCleanup(ip, "link", "del", name)
        ip("addr", "add", cidr, "dev", name)
        ip("link", "set", name, "up")

    def start_host(self, *args):
        # Not an AppHost: waiting for the hook's "ready" would skip a link printed before it.
        env = dict(os.environ, TAVRIN_HOST_TEST_HOOK="1")
        host = HostProcess([APP_BIN, "--pair-in-terminal"] + list(args), env=env)
        self.addCleanup(host.stop)
        return host

    def test_links_in_the_terminal_until_a_device_pairs(self):
        self.add_link("eth0", "192.168.77.2/24")
        host = self.start_host("--pair-lifetime", str(LIFETIME))
        self.assertEqual(host.expect(REACH), REACH + "192.168.77.2")
        first = host.expect("kvl://pair?")
        self.assertEqual(addresses_of(first), "192.168.77.2")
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

    def test_says_why_no_device_can_reach_it_until_an_address_comes(self):
        # A documentation-range address, outside the ranges the host accepts devices from, as a
        # public address would be.
        self.add_link("eth0", "192.0.2.2/24")
        host = self.start_host()
        host.expect("どの端末からもこの Mac に接続できません")
        self.assertEqual(host.expect("192.0.2.2"),
                         "192.0.2.2（eth0）は、端末からの接続を受け付けるアドレス（プライベート "
                         "LAN・リンクローカル・Tailscale）の範囲の外です。")
        connect_when_listening().close()
        self.assertEqual([line for line in host.lines if "kvl://" in line or REACH in line], [])

        # A LAN address on the same interface: the host finds it and prints a link with it.
        ip("addr", "add", "192.168.77.2/24", "dev", "eth0")
        self.assertEqual(host.expect(REACH), REACH + "192.168.77.2")
        self.assertEqual(addresses_of(host.expect("kvl://pair?")), "192.168.77.2")


if __name__ == "__main__":
    unittest.main()
