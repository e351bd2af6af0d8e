"""What the end-to-end tests read back from the host's desktop: the X server's outputs and
pointer, the sound server's speakers and the screen saver's lock, and a stand-in lock screen. `between` runs while a tool runs (a device's
keepalive ping during a session)."""

import re
import subprocess
import threading

from waiting import run_pinging


def tool_output(args, between=None):
    """The standard output of a tool that must succeed."""
    return run_pinging(args, between, check=True).stdout


def brightness(output="DUMMY0", between=None):
    """An output's brightness as xrandr works it out from its CRTC's gamma ramps."""
    block = tool_output(["xrandr", "--verbose"], between).split(output + " connected", 1)[1]
    return float(re.search(r"Brightness:\s*([0-9.]+)", block).group(1))


def pointer(between=None):
    """Where the X server's pointer is, (x, y) in pixels."""
    out = tool_output(["xdotool", "getmouselocation", "--shell"], between)
    values = dict(line.split("=", 1) for line in out.split())
    return int(values["X"]), int(values["Y"])


def speakers_muted(between=None):
    """Whether the test environment's speakers (its null sink) are muted."""
    return tool_output(["pactl", "get-sink-mute", "tavrin_null"], between).strip() == "Mute: yes"


def screen_saver_active():
    """Whether the ScreenSaver mock reports itself active (a lock screen up)."""
    out = tool_output(["gdbus", "call", "--session", "--dest", "org.freedesktop.ScreenSaver",
                       "--object-path", "/org/freedesktop/ScreenSaver", "--method",
                       "org.freedesktop.ScreenSaver.GetActive"])
    return "true" in out


class LockScreen:
    """A desktop's lock screen as far as the host sees it: it listens for logind's Lock signal
    to this session and then reports itself active through the ScreenSaver mock."""

    def __init__(self):
        self.locks = 0
        self.monitor = subprocess.Popen(
            ["gdbus", "monitor", "--system", "--dest", "org.freedesktop.login1"],
            stdout=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._follow, daemon=True)
        self.reader.start()

    def _follow(self):
        for line in self.monitor.stdout:
            if "org.freedesktop.login1.Session.Lock" in line:
                self.locks += 1
                tool_output(["gdbus", "call", "--session", "--dest", "org.freedesktop.ScreenSaver",
                             "--object-path", "/org/freedesktop/ScreenSaver", "--method",
                             "org.freedesktop.ScreenSaver.SetActive", "true"])

    def unlock(self):
        tool_output(["gdbus", "call", "--session", "--dest", "org.freedesktop.ScreenSaver",
                     "--object-path", "/org/freedesktop/ScreenSaver", "--method",
                     "org.freedesktop.ScreenSaver.SetActive", "false"])

    def close(self):
        self.monitor.terminate()
        self.monitor.wait()
        self.reader.join(timeout=10)
        self.monitor.stdout.close()
