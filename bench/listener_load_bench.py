"""Load on the listener: what unauthenticated and short-lived peers cost the host.

Runs the session host (tavrin-session-host) and, on loopback inside a private network
namespace, drives it with:
  1. 10,000 failed handshakes (unknown device) from three addresses: no session may begin and
     at most 5 failures may be counted per address (the rest are answered "rate limited");
  2. 1,000 connect/drop cycles (half plain TCP, half after the TLS handshake);
  3. 1,000 login/ping/bye cycles of a paired device;
  4. 300 idle TLS connections from 60 addresses plus 60 peers that announce 16 MiB frames,
     while a paired device logs in (retrying while it is refused, as devices do).
It prints the host's open descriptors and resident memory before and after each part: the
descriptors must come back to where they started, the memory must grow by less than 20 MB over
parts 1-3 (after warm-up) and stay within 50 MB of its start during part 4.

    tests/env/with-env.sh --netns --dbus -- /usr/bin/python3 bench/listener_load_bench.py build
"""

import os
import socket
import ssl
import struct
import sys
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("TAVRIN_PY_PROTO", os.path.join(BUILD, "py"))
sys.path.insert(0, os.path.join(ROOT, "tests/e2e/client"))
sys.path.insert(0, os.environ["TAVRIN_PY_PROTO"])

import korvel_pb2 as pb  # noqa: E402
from host_process import HostProcess  # noqa: E402
from tavrin_device import Connection, Device, PORT, envelope  # noqa: E402

HOST_BIN = os.path.join(BUILD, "tests/e2e/session/tavrin-session-host")


def sourced(source, make):
    """Runs make() with every new TCP connection coming from `source`."""
    original = socket.create_connection

    def create(address, timeout=None, source_address=None):
        return original(address, timeout=timeout, source_address=(source, 0))

    socket.create_connection = create
    try:
        return make()
    finally:
        socket.create_connection = original


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def settle(pid, target, limit=30.0):
    """Waits until the host holds no more than `target` descriptors (or `limit` seconds)."""
    deadline = time.monotonic() + limit
    while descriptors(pid) > target and time.monotonic() < deadline:
        time.sleep(0.1)
    return descriptors(pid)


class Bench:
    def __init__(self):
        self.host = HostProcess([HOST_BIN])
        self.host.expect("ready ")
        self.token = self.host.expect("token ").split()[1]
        self.pid = self.host.proc.pid
        self.device = Device(name="Load Pad")
        assert self.device.pair(self.token).pair_ack.status == pb.HelloAck.OK
        self.failed = True

    def report(self, label, start):
        print("%-34s descriptors %4d   RSS %7.1f MB   (%.1f s)"
              % (label, descriptors(self.pid), rss_mb(self.pid), time.monotonic() - start),
              flush=True)

    def login_cycle(self, conn_maker=None):
        conn, ack = self.device.login() if conn_maker is None else conn_maker()
        if ack is None or ack.hello_ack.status != pb.HelloAck.OK:
            return False
        conn.send(envelope(ping=pb.Ping(client_time_ns=1)))
        pong, _ = conn.recv_until("pong")
        conn.send(envelope(bye=pb.Bye()))
        closed = conn.closed_by_host()
        conn.close()
        return pong is not None and closed

    def failed_handshakes(self, count, subnet="127.0.3"):
        answers = {}
        for i in range(count):
            source = "%s.%d" % (subnet, i % 3 + 1)
            try:
                conn = sourced(source, Connection)
                ack = self.device.hello(conn, device_id="not-paired")
                status = ack.hello_ack.status if ack is not None else -1
                conn.close()
            except (OSError, ssl.SSLError):
                status = -2
            answers.setdefault(source, {}).setdefault(status, 0)
            answers[source][status] += 1
        return answers

    def connect_drop(self, count):
        for i in range(count):
            if i % 2:
                socket.create_connection(("127.0.0.1", PORT), timeout=10).close()
            else:
                Connection().close()

    def hostile_crowd(self):
        held = []
        for i in range(300):
            try:
                held.append(sourced("127.0.4.%d" % (i % 60 + 1), Connection))
            except (OSError, ssl.SSLError):
                pass  # refused before TLS: over the handshake bounds
        for i in range(60):
            try:
                conn = sourced("127.0.5.%d" % (i + 1), Connection)
                conn.send_raw(struct.pack("<I", 16 * 1024 * 1024) + b"\0" * 65536)
                held.append(conn)
            except (OSError, ssl.SSLError):
                pass
        return held

    def run(self):
        warm = time.monotonic()
        for _ in range(20):
            assert self.login_cycle()
        self.failed_handshakes(30, subnet="127.0.7")
        self.connect_drop(20)
        base_fd = settle(self.pid, 0, limit=3)
        base_rss = rss_mb(self.pid)
        self.report("after warm-up", warm)

        start = time.monotonic()
        answers = self.failed_handshakes(10000)
        self.report("10,000 failed handshakes", start)
        for source, counts in sorted(answers.items()):
            print("   %s: %s" % (source, ", ".join(
                "%s %d" % (pb.HelloAck.Status.Name(k) if k >= 0 else "closed", v)
                for k, v in sorted(counts.items()))))
        counted_ok = all(c.get(pb.HelloAck.UNKNOWN_DEVICE, 0) <= 5 for c in answers.values())

        start = time.monotonic()
        self.connect_drop(1000)
        self.report("1,000 connect/drop", start)

        start = time.monotonic()
        logins = sum(1 for _ in range(1000) if self.login_cycle())
        self.report("1,000 login/ping/bye (%d ok)" % logins, start)

        fd_after = settle(self.pid, base_fd)
        rss_after = rss_mb(self.pid)
        sessions = sum(1 for line in self.host.lines if line.startswith("event began"))

        start = time.monotonic()
        crowd_rss_start = rss_mb(self.pid)
        held = self.hostile_crowd()
        peak = rss_mb(self.pid)
        login_start = time.monotonic()
        logged_in = False
        while not logged_in and time.monotonic() - login_start < 60:
            try:
                logged_in = self.login_cycle(lambda: sourced("127.0.6.1", self.device.login))
            except (OSError, ssl.SSLError):
                time.sleep(0.2)
        login_time = time.monotonic() - login_start
        peak = max(peak, rss_mb(self.pid))
        self.report("hostile crowd (%d held)" % len(held), start)
        for conn in held:
            conn.close()
        crowd_fd = settle(self.pid, base_fd)
        self.report("crowd released", start)

        print()
        print("sessions begun by failed handshakes: %d of %d logins"
              % (sessions - 20 - logins, 10000))
        print("failures counted per address <= 5: %s" % counted_ok)
        print("descriptors: %d before, %d after parts 1-3, %d after part 4"
              % (base_fd, fd_after, crowd_fd))
        print("RSS growth over parts 1-3: %.1f MB (limit 20)" % (rss_after - base_rss))
        print("RSS during the crowd: %.1f MB above its start (limit 50)"
              % (peak - crowd_rss_start))
        print("paired device logged in during the crowd: %s, after %.1f s"
              % (logged_in, login_time))
        self.failed = not (counted_ok and sessions - 20 - logins == 0 and fd_after <= base_fd
                           and crowd_fd <= base_fd and rss_after - base_rss < 20
                           and peak - crowd_rss_start < 50 and logged_in)
        print("RESULT:", "FAIL" if self.failed else "PASS")


if __name__ == "__main__":
    bench = Bench()
    try:
        bench.run()
    finally:
        bench.host.stop(check=False)
    sys.exit(1 if bench.failed else 0)
