"""The user interface as assistive technology sees it: the accessibility bus of the test
environment's session and an AT-SPI client that reads an application's widgets from it.

AccessibilityBus starts at-spi-bus-launcher on the session bus (it owns org.a11y.Bus and starts
the accessibility bus at once; the registry is activated on that bus when a client asks) and
stops them all again. A Qt application started afterwards with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
shows its widgets there. Accessible objects are read without the client's cache, so every look
sees the application as it is now."""

import os
import signal
import subprocess

import dbus
import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

from waiting import wait_for  # noqa: E402

LAUNCHER = "/usr/libexec/at-spi-bus-launcher"


class AccessibilityBus:
    def __init__(self):
        # Its own process group: the launcher, the bus it starts and the registry that bus
        # activates end together in stop().
        self.proc = subprocess.Popen([LAUNCHER, "--launch-immediately", "--a11y=1"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        try:
            bus = dbus.SessionBus()
            wait_for(lambda: bus.name_has_owner("org.a11y.Bus"), message="org.a11y.Bus")
            launcher = bus.get_object("org.a11y.Bus", "/org/a11y/bus")
            self.address = str(launcher.GetAddress(dbus_interface="org.a11y.Bus"))
            Atspi.init()
        except BaseException:
            self.stop()
            raise

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=30)

    def application(self, pid, timeout=60.0):
        """The accessible application of process `pid`, once it has registered."""
        def find():
            desktop = Atspi.get_desktop(0)
            desktop.clear_cache()
            for i in range(desktop.get_child_count()):
                app = desktop.get_child_at_index(i)
                if app is not None and app.get_process_id() == pid:
                    app.set_cache_mask(Atspi.Cache.NONE)
                    return app
            return None
        return wait_for(find, timeout, "the application %d on the accessibility bus" % pid)


def shown(accessible):
    states = accessible.get_state_set()
    return states.contains(Atspi.StateType.VISIBLE) and states.contains(Atspi.StateType.SHOWING)


def pressed(accessible):
    """Whether `accessible` (a button) is held down; false for none."""
    return accessible is not None and accessible.get_state_set().contains(Atspi.StateType.PRESSED)


def walk(accessible, only_shown=True):
    """`accessible` and everything below it, depth first (only what is shown, by default)."""
    accessible.clear_cache()
    if only_shown and not shown(accessible):
        return
    yield accessible
    for i in range(accessible.get_child_count()):
        child = accessible.get_child_at_index(i)
        if child is not None:
            yield from walk(child, only_shown)


def find_all(root, role=None, name=None, predicate=None):
    """The shown objects below `root` with that role name ("push button", "label", ...) and
    name (or whose name passes `predicate`)."""
    found = []
    for accessible in walk(root):
        if role is not None and accessible.get_role_name() != role:
            continue
        if name is not None and accessible.get_name() != name:
            continue
        if predicate is not None and not predicate(accessible.get_name()):
            continue
        found.append(accessible)
    return found


def window(app, title):
    """The shown top-level window of `app` with that title."""
    for i in range(app.get_child_count()):
        child = app.get_child_at_index(i)
        if child is not None and child.get_name() == title and shown(child):
            return child
    return None


def path_of(accessible):
    """The object path that names `accessible` on the bus: the same path is the same object."""
    return accessible.path


def centre(accessible):
    """The centre of `accessible` on the screen, in pixels."""
    box = accessible.get_extents(Atspi.CoordType.SCREEN)
    return box.x + box.width // 2, box.y + box.height // 2
