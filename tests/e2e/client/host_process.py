"""Runs a host program for an end-to-end test and reads what it reports.

The program writes one report per line on standard output; HostProcess keeps every line and
lets a test wait for the next line that starts with a given word. SessionHost is the session
test program (tests/e2e/session), AppHost the application driven through its test hook.
"""

import glob
import hashlib
import os
import queue
import re
import signal
import subprocess
import threading
import time

from tavrin_device import connect_when_listening, korvel_pb2, token_of
from waiting import wait_for

# What AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer and ThreadSanitizer write
# when they find something.
SANITIZER_REPORT = re.compile(
    r"ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error: |"
    r"SUMMARY: (Address|Leak|Thread|UndefinedBehavior)Sanitizer")
QUIT_TIMEOUT = 60
BUILD = os.environ.get("TAVRIN_BUILD_DIR", "")
SESSION_HOST_BIN = os.path.join(BUILD, "tests/e2e/session/tavrin-session-host")
APP_BIN = os.path.join(BUILD, "src/app/tavrin-host")
APP_OUTPUT = os.path.join(BUILD, "tests/e2e/app/output")  # screenshots, kept for review


def _as_from_a_terminal():
    """The child's SIGINT as a terminal gives it: the test may run as a background job of a
    shell, which starts its commands with SIGINT ignored (and an ignored signal stays so)."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class HostProcess:
    def __init__(self, argv, env=None):
        self.lines = []
        self._queue = queue.Queue()
        self.proc = subprocess.Popen(
            argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env or os.environ.copy(), text=True, encoding="utf-8", bufsize=1,
            preexec_fn=_as_from_a_terminal)
        self._stderr = []
        threading.Thread(target=self._read, args=(self.proc.stdout, self._queue), daemon=True).start()
        self._stderr_reader = threading.Thread(target=self._drain, daemon=True)
        self._stderr_reader.start()

    def _read(self, stream, sink):
        for line in stream:
            line = line.rstrip("\n")
            self.lines.append(line)
            sink.put(line)
        sink.put(None)

    def _drain(self):
        for line in self.proc.stderr:
            self._stderr.append(line)

    def stderr(self):
        return "".join(self._stderr)

    def expect(self, prefix, timeout=20.0):
        """The next reported line that starts with `prefix` (earlier other lines are skipped)."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError("no line starting with %r; seen: %r" % (prefix, self.lines[-20:]))
            try:
                line = self._queue.get(timeout=remaining)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("host exited (%s) waiting for %r; stderr: %s"
                                     % (self.proc.poll(), prefix, self.stderr()[-2000:]))
            if line.startswith(prefix):
                return line

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def stop(self, check=True):
        """Asks the host to quit and waits for it. With `check`, fails (AssertionError) when the
        host did not exit by itself, exited with an error status or a sanitizer report."""
        problem = None
        if self.proc.poll() is None:
            try:
                self.command("quit")
            except BrokenPipeError:
                pass  # it is exiting already
            try:
                self.proc.wait(timeout=QUIT_TIMEOUT)
            except subprocess.TimeoutExpired:
                problem = "the host did not exit within %d s of quit" % QUIT_TIMEOUT
                self.proc.kill()
                self.proc.wait()
        self._stderr_reader.join(timeout=QUIT_TIMEOUT)
        if not check:
            return
        if problem is None and self.proc.returncode != 0:
            problem = "the host exited with status %d" % self.proc.returncode
        if problem is None and SANITIZER_REPORT.search(self.stderr()):
            problem = "the host's sanitizer reported an error"
        if problem is not None:
            raise AssertionError("%s; stderr: %s" % (problem, self.stderr()[-6000:]))


class SessionHost(HostProcess):
    """The session test program, once it listens: `fingerprint` and `host_id` from its "ready"
    line, `token` the pairing token it mints at start. `argv_prefix` runs it under another
    program (prlimit ...)."""

    def __init__(self, argv_prefix=()):
        super().__init__(list(argv_prefix) + [SESSION_HOST_BIN])
        try:
            ready = self.expect("ready ").split()
            self.fingerprint, self.host_id = ready[1], ready[2]
            self.token = self.expect("token ").split()[1]
        except BaseException:
            self.stop(check=False)
            raise

    def mint(self):
        """A new pairing token."""
        self.command("mint")
        return self.expect("token ").split()[1]

    def pair(self, device):
        """Pairs `device` (a tavrin_device.Device) with a new token and waits until the host
        reports it; returns the device. AssertionError when the host refuses."""
        ack = device.pair(self.mint())
        if ack is None or ack.pair_ack.status != korvel_pb2.HelloAck.OK:
            raise AssertionError("pairing %s refused: %r" % (device.name, ack))
        self.expect("paired " + device.name)
        return device


class AppHost(HostProcess):
    """tavrin-host with its test hook on (commands on standard input, answers starting with
    "hook "), once the hook answers and, with `listening`, once the host's port accepts
    connections (`fingerprint`: its certificate's SHA-256)."""

    def __init__(self, args=(), env=None, listening=True):
        super().__init__([APP_BIN] + list(args),
                         env=dict(os.environ, TAVRIN_HOST_TEST_HOOK="1", **(env or {})))
        try:
            self.expect("hook ready")
            if listening:
                conn = connect_when_listening()
                self.fingerprint = hashlib.sha256(conn.certificate_der()).hexdigest()
                conn.close()
        except BaseException:
            self.stop(check=False)
            raise

    def hook(self, command):
        """The hook's answer to `command` ("hook ok", "hook missing", "hook grabbed <file>" ...)."""
        self.command(command)
        return self.expect("hook ")

    def dump(self, window):
        """The texts `window` (panel, pair, alert) shows: its labels, "button: <text>" and
        "[x] <text>" for its buttons and check boxes."""
        self.command("dump " + window)
        lines = []
        while (line := self.expect("hook ")) != "hook end":
            lines.append(line[len("hook text "):])
        return lines

    def dump_showing(self, window, text, timeout=60.0, between=None):
        """The texts of `window` once they include `text`; `between` runs while it waits."""
        def check():
            lines = self.dump(window)
            return lines if text in lines else None
        return wait_for(check, timeout, "%r in the %s" % (text, window), between)

    def grab(self, window, path):
        """Saves `window` as a PNG at `path`. AssertionError when the hook cannot."""
        answer = self.hook("grab %s %s" % (window, path))
        if answer != "hook grabbed " + path:
            raise AssertionError("grabbing the %s: %s" % (window, answer))
        return path

    def scanned_pairing_link(self, path, timeout=30.0):
        """The link of the open add-device window, as a device scans it from the QR code the
        window shows (grabbed to `path` until the code reads)."""
        def scan():
            self.grab("pair", path)
            return subprocess.run(["zbarimg", "-q", "--raw", path], capture_output=True,
                                  text=True).stdout.strip()
        return wait_for(scan, timeout, "a QR code in the add-device window")

    def scanned_pairing_token(self, path):
        """Opens the add-device window and reads its link's token from the QR code. The window
        stays open: closing it ends the link."""
        answer = self.hook("open pair")
        if answer != "hook ok":
            raise AssertionError("open pair: " + answer)
        return token_of(self.scanned_pairing_link(path))


def session_log_text():
    """The text of the newest session log of the host (in the test's XDG state folder)."""
    state = os.environ.get("XDG_STATE_HOME", os.path.expanduser("~/.local/state"))
    logs = sorted(glob.glob(os.path.join(state, "KorvelSpike", "korvel-host-*.log")))
    if not logs:
        return ""
    with open(logs[-1], encoding="utf-8") as f:
        return f.read()
