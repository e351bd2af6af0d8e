"""What the end-to-end tests read back from the host's desktop: the X server's outputs and
pointer, the sound server's speakers and the screen saver's lock, and a stand-in lock screen. `between` runs while a tool runs (a device's
keepalive ping during a session)."""

import ctypes
import ctypes.util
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


def virtual_monitor_centre(monitors):
    """The centre of the host's virtual monitor in `xrandr --listmonitors` output."""
    found = re.search(r"Tavrin\S*\s+(\d+)/\d+x(\d+)/\d+\+(\d+)\+(\d+)", monitors)
    if not found:
        raise AssertionError("no virtual monitor in %r" % monitors)
    width, height, x, y = (int(v) for v in found.groups())
    return x + width // 2, y + height // 2


# Where each mock takes Lock: (bus, name, object, interface).
_LOGIND_LOCK = ("--system", "org.freedesktop.login1", "/org/freedesktop/login1/session/c1",
                "org.freedesktop.login1.Session")
_SCREEN_SAVER_LOCK = ("--session", "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                      "org.freedesktop.ScreenSaver")


def _answer_lock_with(mock, code):
    """Has `mock` (one of the two above) run `code` for every Lock call from now on."""
    bus, name, path, interface = mock
    tool_output(["gdbus", "call", bus, "--dest", name, "--object-path", path, "--method",
                 "org.freedesktop.DBus.Mock.AddMethod", interface, "Lock", "", "", code])


def refuse_lock_requests():
    """logind's mock and the ScreenSaver mock refuse every Lock from now on, as a desktop
    without a lock screen does."""
    refusal = ("raise dbus.exceptions.DBusException('no lock screen', "
               "name='org.freedesktop.DBus.Error.Failed')")
    for mock in (_LOGIND_LOCK, _SCREEN_SAVER_LOCK):
        _answer_lock_with(mock, refusal)


def hold_lock_requests(flag):
    """Makes logind's mock hold every Session.Lock call until `flag` exists (the mock answers
    nothing else meanwhile, as a logind stuck in a call would)."""
    _answer_lock_with(_LOGIND_LOCK, "import os, time\nwhile not os.path.exists(%r): time.sleep(0.02)\n"
                                    "self.EmitSignal('', 'Lock', '', [])" % flag)


def speakers_muted(between=None):
    """Whether the test environment's speakers (its null sink) are muted."""
    return tool_output(["pactl", "get-sink-mute", "tavrin_null"], between).strip() == "Mute: yes"


def screen_saver_active():
    """Whether the ScreenSaver mock reports itself active (a lock screen up)."""
    out = tool_output(["gdbus", "call", "--session", "--dest", "org.freedesktop.ScreenSaver",
                       "--object-path", "/org/freedesktop/ScreenSaver", "--method",
                       "org.freedesktop.ScreenSaver.GetActive"])
    return "true" in out


def end_screen_saver():
    """The ScreenSaver mock reports itself inactive again (as after an unlock)."""
    tool_output(["gdbus", "call", "--session", "--dest", "org.freedesktop.ScreenSaver",
                 "--object-path", "/org/freedesktop/ScreenSaver", "--method",
                 "org.freedesktop.ScreenSaver.SetActive", "false"])


class _Cookie(ctypes.Structure):
    _fields_ = [("sequence", ctypes.c_uint)]


class _ScreenIterator(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(ctypes.c_uint32)), ("rem", ctypes.c_int),
                ("index", ctypes.c_int)]


def x_screen_saver():
    """The X server's own screen saver (MIT-SCREEN-SAVER) as (on, ms since the last input):
    what the host forces on to blank the displays, and what any input ends."""
    xcb = ctypes.CDLL(ctypes.util.find_library("xcb") or "libxcb.so.1")
    saver = ctypes.CDLL(ctypes.util.find_library("xcb-screensaver") or "libxcb-screensaver.so.0")
    libc = ctypes.CDLL(None)
    xcb.xcb_connect.restype = ctypes.c_void_p
    xcb.xcb_connect.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
    xcb.xcb_get_setup.restype = ctypes.c_void_p
    xcb.xcb_get_setup.argtypes = [ctypes.c_void_p]
    xcb.xcb_setup_roots_iterator.restype = _ScreenIterator
    xcb.xcb_setup_roots_iterator.argtypes = [ctypes.c_void_p]
    xcb.xcb_disconnect.argtypes = [ctypes.c_void_p]
    saver.xcb_screensaver_query_info.restype = _Cookie
    saver.xcb_screensaver_query_info.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    saver.xcb_screensaver_query_info_reply.restype = ctypes.POINTER(ctypes.c_uint8 * 32)
    saver.xcb_screensaver_query_info_reply.argtypes = [ctypes.c_void_p, _Cookie, ctypes.c_void_p]
    libc.free.argtypes = [ctypes.c_void_p]
    conn = xcb.xcb_connect(None, None)
    try:
        root = xcb.xcb_setup_roots_iterator(xcb.xcb_get_setup(conn)).data[0]  # the root window
        reply = saver.xcb_screensaver_query_info_reply(
            conn, saver.xcb_screensaver_query_info(conn, root), None)
        if not reply:
            raise AssertionError("no MIT-SCREEN-SAVER answer")
        data = bytes(reply.contents)
        libc.free(ctypes.cast(reply, ctypes.c_void_p))
        # The reply: response_type, state, sequence, length, saver_window, ms_until_server,
        # ms_since_user_input, ...
        return data[1] == 1, int.from_bytes(data[16:20], "little")
    finally:
        xcb.xcb_disconnect(conn)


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
        end_screen_saver()

    def close(self):
        self.monitor.terminate()
        self.monitor.wait()
        self.reader.join(timeout=10)
        self.monitor.stdout.close()
