"""End to end with a sound server: the device's push-to-talk messages reach the dictation app
that records from "BlackHole 2ch" (a null sink loaded here, recorded by parec), and the device
hears how the talk goes through voice_state."""

import array
import math
import subprocess
import threading
import unittest

import korvel_pb2 as pb
from paired_session import PairedSession
from tavrin_device import envelope

RATE = 16000
CHUNK = 3200  # 100 ms


def tone(seconds, hz=440):
    samples = array.array("h", (int(16000 * math.sin(2 * math.pi * hz * i / RATE))
                                for i in range(int(seconds * RATE))))
    return samples.tobytes()


def power(samples, hz):
    """Goertzel power of one frequency."""
    k = 2 * math.cos(2 * math.pi * hz / RATE)
    s1 = s2 = 0.0
    for s in samples:
        s1, s2 = s + k * s1 - s2, s1
    return s1 * s1 + s2 * s2 - k * s1 * s2


class Reader:
    """A dictation app: records the device's monitor in a process of its own."""

    def __init__(self, source):
        self.proc = subprocess.Popen(
            ["parec", "--device=" + source, "--raw", "--format=s16le", "--rate=%d" % RATE,
             "--channels=1", "--latency-msec=20"], stdout=subprocess.PIPE)
        self.data = bytearray()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while True:
            block = self.proc.stdout.read1(4096)
            if not block:
                return
            self.data.extend(block)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.thread.join()
        return array.array("h", bytes(self.data[: len(self.data) // 2 * 2]))


def add_dictation_device():
    """Loads the "BlackHole 2ch" device the dictation app records from; its module's index."""
    return subprocess.run(
        ["pactl", "load-module", "module-null-sink", "sink_name=blackhole_2ch",
         "sink_properties='device.description=\"BlackHole 2ch\"'"],
        capture_output=True, text=True, check=True).stdout.strip()


class VoiceSession(PairedSession):
    device_name = "Voice Phone"
    device_kind = pb.Hello.ANDROID

    @classmethod
    def setUpClass(cls):
        cls.module = add_dictation_device()
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        subprocess.run(["pactl", "unload-module", cls.module], check=False)

    def voice_state(self, timeout=20):
        env, _ = self.conn.recv_until("voice_state", timeout=timeout)
        self.assertIsNotNone(env, "no voice_state")
        return (env.voice_state.active, env.voice_state.seq, env.voice_state.error)

    def test_a_talk_is_played_to_the_dictation_app(self):
        reader = Reader("blackhole_2ch.monitor")
        # The host looks for readers once it runs; give it a ping round trip and the reader's
        # stream a moment to appear, then talk (a late reader still gets the held audio).
        self.conn.ping(2)
        audio = tone(1.0)
        self.conn.send(envelope(voice_ptt=pb.VoicePtt(action=pb.VoicePtt.DOWN, seq=31, sample_rate=RATE)))
        for index, at in enumerate(range(0, len(audio), CHUNK)):
            self.conn.send(envelope(voice_chunk=pb.VoiceChunk(seq=31, index=index, pcm=audio[at:at + CHUNK])))
        self.conn.send(envelope(voice_ptt=pb.VoicePtt(action=pb.VoicePtt.UP, seq=31, last_index=9)))
        self.assertEqual(self.voice_state()[:2], (True, 31))
        state = self.voice_state()
        while state[0]:  # a hint while no reader was seen yet
            state = self.voice_state()
        self.assertEqual(state, (False, 31, ""))
        samples = reader.stop()
        loud = [s for s in samples if abs(s) > 4000]
        self.assertGreater(len(loud), RATE // 4, "the tone did not reach the dictation app")
        self.assertGreater(power(samples, 440), 20 * max(power(samples, 300), power(samples, 600)))

    def test_without_the_device_the_talk_is_refused(self):
        subprocess.run(["pactl", "unload-module", self.module], check=True)
        try:
            self.conn.send(envelope(voice_ptt=pb.VoicePtt(action=pb.VoicePtt.DOWN, seq=40)))
            self.assertEqual(self.voice_state(), (False, 40, "Mac に BlackHole 2ch が入っていません"))
        finally:
            type(self).module = add_dictation_device()


if __name__ == "__main__":
    import warnings
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main(verbosity=2)
