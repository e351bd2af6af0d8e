"""Soak: what a long-running host keeps of the sessions and streams it served.

Runs the session host (tavrin-session-host) on Xorg with the dummy driver, PulseAudio and the
mock buses, inside a private network namespace, and drives it as a device does, block after
block:
  streams     stream cycles: rtc_start (viewport 800x600, H.264 30 fps with audio), a few
              decoded frames, rtc_stop; of each ten, one is in measurement mode (the patch
              shown), one ends with the control connection dropped and the last with bye
  logins      login / ping / bye cycles
  files       1 MB file transfers over the file channel
  voice       push-to-talk voice talks (one second of tone) to "BlackHole 2ch"
  virtual     streams of a virtual monitor, ended with rtc_stop, and the session with bye
  shield      the screen shield on and off
After a warm-up of two of each, every block prints the host's open descriptors, threads and
resident memory once they have settled. Goal: descriptors and threads within +2 of the warm-up
figures after every block, resident memory less than 15 MB above them at the end.

    tests/env/with-env.sh --xorg --pulse --dbus --system-bus --netns -- \\
        /usr/bin/python3 bench/session_soak_bench.py build [streams logins files voice virtual shield]

The counts default to 100 200 20 20 20 20.
"""

import array
import hashlib
import math
import os
import subprocess
import sys
import time

# The host program, the device client on the path and the host's counters, as the listener's
# benchmark has them (it reads the build folder from the same argument).
from listener_load_bench import HOST_BIN, descriptors, pb, rss_mb  # noqa: E402
from host_process import HostProcess  # noqa: E402
from rtc_device import RtcDevice  # noqa: E402
from tavrin_device import Device, envelope  # noqa: E402
from waiting import first_item  # noqa: E402

DEFAULT_COUNTS = [100, 200, 20, 20, 20, 20]
CHUNK = 65536
VOICE_RATE = 16000


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def tone(seconds, hz=440):
    return array.array("h", (int(12000 * math.sin(2 * math.pi * hz * i / VOICE_RATE))
                             for i in range(int(seconds * VOICE_RATE)))).tobytes()


class Soak:
    def __init__(self):
        self.blackhole = subprocess.run(
            ["pactl", "load-module", "module-null-sink", "sink_name=blackhole_2ch",
             "sink_properties='device.description=\"BlackHole 2ch\"'"],
            capture_output=True, text=True, check=True).stdout.strip()
        self.host = HostProcess([HOST_BIN])
        self.host.expect("ready ")
        token = self.host.expect("token ").split()[1]
        self.pid = self.host.proc.pid
        self.device = Device(name="Soak Pad")
        assert self.device.pair(token).pair_ack.status == pb.HelloAck.OK
        self.conn = None
        self.baseline = None

    # --- sessions ---

    def login(self):
        conn, ack = self.device.login()
        assert ack is not None and ack.hello_ack.status == pb.HelloAck.OK, ack
        self.host.expect("event began ", timeout=60)
        self.conn = conn
        return conn

    def bye(self):
        self.conn.send(envelope(bye=pb.Bye(reason="soak")))
        self.host.expect("event ended ", timeout=60)
        self.conn.close()
        self.conn = None

    def session(self):
        return self.conn or self.login()

    def ping(self, conn, value=77):
        conn.send(envelope(ping=pb.Ping(client_time_ns=value)))
        while True:
            pong, _ = conn.recv_until("pong", timeout=30)
            assert pong is not None, "no pong"
            if pong.pong.client_time_ns == value:
                return

    # --- the blocks ---

    def drop(self):
        self.conn.close()
        self.conn = None
        self.host.expect("event ended ", timeout=60)

    def stream(self, display_uuid="", end_with_bye=False, viewport=(800, 600), measurement=False,
               end_with_drop=False):
        conn = self.session()
        conn.send(envelope(viewport=pb.Viewport(width=viewport[0], height=viewport[1])))
        rtc = RtcDevice()
        try:
            conn.start_stream(rtc, 60, codec="H264", max_fps=30, audio=True, display_uuid=display_uuid,
                              measurement=measurement)
            for _ in range(3):
                assert first_item(rtc.frames, timeout=60, between=conn.keepalive) is not None, "no frame"
            if end_with_bye:
                self.bye()
            elif end_with_drop:
                self.drop()
            else:
                conn.send(envelope(rtc_stop=pb.RtcStop()))
                self.host.expect("status connected=1 detail=映像を一時停止中", timeout=60)
        finally:
            rtc.close()

    def streams(self, n):
        for i in range(n):
            self.stream(end_with_bye=(i % 10 == 9), measurement=(i % 10 == 4), end_with_drop=(i % 10 == 7))

    def logins(self, n):
        if self.conn:
            self.bye()
        for _ in range(n):
            conn = self.login()
            self.ping(conn)
            self.bye()

    def files(self, n):
        conn = self.session()
        data = hashlib.sha256(b"soak").digest() * (1024 * 1024 // 32)
        digest = hashlib.sha256(data).digest()
        for i in range(n):
            channel, ack = self.device.login(channel=pb.Hello.FILES)
            assert ack is not None and ack.hello_ack.status == pb.HelloAck.OK, ack
            tid = "soak-%d-%d" % (time.monotonic_ns(), i)
            channel.send(envelope(file_offer=pb.FileOffer(id=tid, name="soak.bin", size=len(data),
                                                          sha256=digest)))
            accept = channel.recv(timeout=30)
            assert accept is not None and accept.HasField("file_accept"), accept
            for at in range(accept.file_accept.offset, len(data), CHUNK):
                channel.send(envelope(file_chunk=pb.FileChunk(id=tid, offset=at, data=data[at:at + CHUNK])))
            channel.send(envelope(file_end=pb.FileEnd(id=tid)))
            result, _ = channel.recv_until("file_result", timeout=60)
            assert result is not None and result.file_result.ok, result
            saved = self.host.expect("file received ", timeout=60).split(" ", 2)[2]
            os.remove(saved)
            channel.close()
            conn.keepalive()

    def voice(self, n):
        conn = self.session()
        audio = tone(1.0)
        for i in range(n):
            seq = 100 + i
            conn.send(envelope(voice_ptt=pb.VoicePtt(action=pb.VoicePtt.DOWN, seq=seq,
                                                     sample_rate=VOICE_RATE)))
            chunks = range(0, len(audio), 3200)
            for index, at in enumerate(chunks):
                conn.send(envelope(voice_chunk=pb.VoiceChunk(seq=seq, index=index, pcm=audio[at:at + 3200])))
            conn.send(envelope(voice_ptt=pb.VoicePtt(action=pb.VoicePtt.UP, seq=seq,
                                                     last_index=len(chunks) - 1)))
            while True:
                state, _ = conn.recv_until("voice_state", timeout=60, keepalive=True)
                assert state is not None, "no voice_state"
                if state.voice_state.seq == seq and not state.voice_state.active:
                    break

    def virtual(self, n):
        for i in range(n):
            self.stream(display_uuid="virtual", viewport=(1080, 2400))
            self.bye()  # the monitor goes with the session

    def shield(self, n):
        conn = self.session()
        for _ in range(n):
            for mode in (pb.ScreenShield.ON, pb.ScreenShield.OFF):
                conn.send(envelope(screen_shield=pb.ScreenShield(mode=mode)))
                state, _ = conn.recv_until("screen_shield_state", timeout=60, keepalive=True)
                assert state is not None and state.screen_shield_state.on == (mode == pb.ScreenShield.ON)

    # --- figures ---

    def settled(self):
        """Descriptors, threads and resident memory once the host is idle: a session's end is
        asynchronous, so wait (bounded) until the counts stop falling."""
        if self.conn:
            self.conn.keepalive()
        last = None
        stable = 0
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and stable < 10:
            now = (descriptors(self.pid), threads(self.pid))
            stable = stable + 1 if now == last else 0
            last = now
            time.sleep(0.2)
            if self.conn:
                self.conn.keepalive()
        return last[0], last[1], rss_mb(self.pid)

    def report(self, name, count, seconds):
        fds, tasks, rss = self.settled()
        base = self.baseline or (fds, tasks, rss)
        print("%-8s %5s %6.0f s  descriptors %4d (%+d)  threads %3d (%+d)  rss %7.1f MB (%+.1f)"
              % (name, count, seconds, fds, fds - base[0], tasks, tasks - base[1], rss, rss - base[2]),
              flush=True)
        return fds, tasks, rss

    def run(self, counts):
        blocks = [("streams", self.streams), ("logins", self.logins), ("files", self.files),
                  ("voice", self.voice), ("virtual", self.virtual), ("shield", self.shield)]
        start = time.monotonic()
        for _, block in blocks:
            block(2)
        if self.conn:
            self.bye()
        self.baseline = self.report("warm-up", 2, time.monotonic() - start)
        worst = (0, 0)
        last = self.baseline
        for (name, block), count in zip(blocks, counts):
            if count <= 0:
                continue
            start = time.monotonic()
            block(count)
            if self.conn:
                self.bye()
            last = self.report(name, count, time.monotonic() - start)
            worst = (max(worst[0], last[0] - self.baseline[0]), max(worst[1], last[1] - self.baseline[1]))
        growth = last[2] - self.baseline[2]
        ok = worst[0] <= 2 and worst[1] <= 2 and growth < 15
        print("worst descriptors %+d, threads %+d; rss %+.1f MB over the run: %s"
              % (worst[0], worst[1], growth, "ok" if ok else "FAILS the goal"), flush=True)
        return ok

    def close(self):
        if self.conn:
            self.conn.close()
        self.host.stop(check=False)
        subprocess.run(["pactl", "unload-module", self.blackhole], check=False)


def main():
    counts = [int(a) for a in sys.argv[2:]] or DEFAULT_COUNTS
    counts += DEFAULT_COUNTS[len(counts):]
    soak = Soak()
    try:
        ok = soak.run(counts)
    finally:
        soak.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
