"""Runs a host program for an end-to-end test and reads what it reports.

The program writes one report per line on standard output; HostProcess keeps every line and
lets a test wait for the next line that starts with a given word.
"""

import glob
import os
import queue
import re
import subprocess
import threading
import time

# What AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer and ThreadSanitizer write
# when they find something.
SANITIZER_REPORT = re.compile(
    r"ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error: |"
    r"SUMMARY: (Address|Leak|Thread|UndefinedBehavior)Sanitizer")
QUIT_TIMEOUT = 60


class HostProcess:
    def __init__(self, argv, env=None):
        self.lines = []
        self._queue = queue.Queue()
        self.proc = subprocess.Popen(
            argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env or os.environ.copy(), text=True, encoding="utf-8", bufsize=1)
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


def session_log_text():
    """The text of the newest session log of the host (in the test's XDG state folder)."""
    state = os.environ.get("XDG_STATE_HOME", os.path.expanduser("~/.local/state"))
    logs = sorted(glob.glob(os.path.join(state, "KorvelSpike", "korvel-host-*.log")))
    if not logs:
        return ""
    with open(logs[-1], encoding="utf-8") as f:
        return f.read()
