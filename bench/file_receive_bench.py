"""file_receive_bench: how fast the real host receives a file over its file channel on
loopback when the device does not pace, and whether its memory stays flat meanwhile.

Run by hand, in a private network namespace with private folders (the file lands in the
temporary HOME's Downloads and is removed with it):

    tests/env/with-env.sh --netns --dbus -- /usr/bin/python3 bench/file_receive_bench.py [size in MB]

It starts build/tests/e2e/session/tavrin-session-host, pairs and logs in a device, opens the
file channel and sends a file of that size (default 1000 MB) in 1 MiB chunks as fast as the
connection takes them, then waits for the host's verified result. It prints the throughput from
the offer to the result (receiving, verifying and saving) and from the offer to the last chunk
(receiving alone; it should not stay below 100 MB/s on loopback), and the host's resident
memory before, at its peak during the transfer and after (flat: no whole-file buffers).
"""

import hashlib
import os
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("TAVRIN_BUILD_DIR", os.path.join(ROOT, "build"))
os.environ.setdefault("TAVRIN_PY_PROTO", os.path.join(BUILD, "py"))
sys.path.insert(0, os.path.join(ROOT, "tests/e2e/client"))
sys.path.insert(0, os.environ["TAVRIN_PY_PROTO"])

import korvel_pb2 as pb  # noqa: E402
from host_process import HostProcess  # noqa: E402
from tavrin_device import Device, envelope  # noqa: E402

CHUNK = 1 << 20


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def blocks(total):
    """The file's chunks: 1 MiB blocks that differ from each other, without holding the file."""
    seed = hashlib.sha256(b"file_receive_bench").digest() * (CHUNK // 32)
    for index, at in enumerate(range(0, total, CHUNK)):
        block = index.to_bytes(8, "little") + seed[8:]
        yield at, block[:min(CHUNK, total - at)]


def main():
    size = int(sys.argv[1]) * 1_000_000 if len(sys.argv) > 1 else 1_000_000_000
    digest = hashlib.sha256()
    for _, block in blocks(size):
        digest.update(block)

    host = HostProcess([os.path.join(BUILD, "tests/e2e/session/tavrin-session-host")])
    try:
        host.expect("ready ")
        token = host.expect("token ").split()[1]
        device = Device(name="Bench Phone")
        assert device.pair(token).pair_ack.status == pb.HelloAck.OK
        control, ack = device.login()
        assert ack.hello_ack.status == pb.HelloAck.OK
        files, ack = device.login(channel=pb.Hello.FILES)
        assert ack.hello_ack.status == pb.HelloAck.OK

        pid = host.proc.pid
        before = rss_mb(pid)
        peak = [before]
        done = threading.Event()

        def sample():
            while not done.wait(0.2):
                peak[0] = max(peak[0], rss_mb(pid))

        threading.Thread(target=sample, daemon=True).start()
        start = time.monotonic()
        files.send(envelope(file_offer=pb.FileOffer(
            id="bench", name="bench.bin", size=size, sha256=digest.digest())))
        accept, _ = files.recv_until("file_accept")
        assert accept is not None and accept.file_accept.offset == 0
        for at, block in blocks(size):
            files.send(envelope(file_chunk=pb.FileChunk(id="bench", offset=at, data=block)))
            if at % (64 * CHUNK) == 0:
                control.send(envelope(ping=pb.Ping(client_time_ns=at)))  # keep the session
        sent = time.monotonic()
        files.send(envelope(file_end=pb.FileEnd(id="bench")))
        result, _ = files.recv_until("file_result", timeout=600)
        finished = time.monotonic()
        done.set()
        assert result is not None and result.file_result.ok, result
        after = rss_mb(pid)
        saved = host.expect("file received ").split(" ", 2)[2]
        os.remove(saved)
        mb = size / 1e6
        print("file of %.0f MB over the file channel on loopback, unpaced 1 MiB chunks" % mb)
        print("receiving alone       %8.1f MB/s (%.2f s to the last chunk)"
              % (mb / (sent - start), sent - start))
        print("received and verified %8.1f MB/s (%.2f s to the result)"
              % (mb / (finished - start), finished - start))
        print("host resident memory  %.1f MB before, %.1f MB peak, %.1f MB after"
              % (before, peak[0], after))
        control.close()
        files.close()
    finally:
        host.stop()


if __name__ == "__main__":
    main()
