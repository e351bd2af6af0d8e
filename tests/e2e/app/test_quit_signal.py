"""End to end: tavrin-host ended by a signal, as `kill`, Ctrl+C or a logout end it. The host
runs on Xorg with the dummy driver (virtual monitors), with PulseAudio and private buses; a
device pairs through the add-device window's link (read back with the test hook), shields the
screen and streams a mirrored virtual monitor with the speakers muted and the pointer on it.
A signal then ends the host in order: the device is told, and the panel's gamma, the speakers,
the sound server's modules and the RandR layout are as they were before the host started,
while the displays, which no lock screen locked, stay asleep (the X server's screen saver on)
until real input. Signals in a row (the SIGTERM and SIGHUP of a logout, a terminal's two
SIGHUPs) are one quit that gives everything back; with the sound server stopped and logind
holding the lock request, the host still ends by its own quit within its bound. A quit while a
password is typed into the lock screen stops the typing: the screen stays locked and the
keymap keeps no character of it."""

import os
import re
import signal
import subprocess
import time
import unittest

import korvel_pb2 as pb
from desktop import (LockScreen, brightness, end_screen_saver, hold_lock_requests, pointer,
                     screen_saver_active, speakers_muted, tool_output, virtual_monitor_centre,
                     x_screen_saver)
from host_process import APP_OUTPUT as OUTPUT, BUILD, SANITIZER_REPORT, AppHost
from rtc_device import RtcDevice
from tavrin_device import Device, envelope
from waiting import wait_for

# The host ends within 5 s of the signal; a loaded machine gets a wide margin here.
EXIT_WAIT = 60
# The exit status of a quit that the host's watchdog ended.
WATCHDOG_STATUS = 1
LOCKER_BIN = os.path.join(BUILD, "tests/integration/features/tavrin-test-locker")


def keymap_symbols():
    """Every keysym name the X keymap holds, as `xmodmap -pke` lists them."""
    return set(re.findall(r"\S+", " ".join(
        line.split("=", 1)[1] for line in tool_output(["xmodmap", "-pke"]).splitlines()
        if "=" in line)))


def layout(between=None):
    """The screen's size, each output that shows something with its place, and the modes shown.
    (Whether the dummy driver calls an output without a CRTC connected is its own affair: once
    an output has been used, it calls it connected.)"""
    lines = tool_output(["xrandr"], between).splitlines()
    return [line for line in lines
            if line.startswith("Screen") or re.search(r"\d+x\d+\+\d+\+\d+|\*", line)]


def desktop_state(between=None):
    """What the host may change on this computer and must give back."""
    verbose = tool_output(["xrandr", "--verbose"], between)
    return {
        "layout": layout(between),
        "monitors": tool_output(["xrandr", "--listmonitors"], between),
        "gamma": re.findall(r"(?:Gamma|Brightness):.*", verbose),
        "default sink": tool_output(["pactl", "get-default-sink"], between),
        "mute": tool_output(["pactl", "get-sink-mute", "tavrin_null"], between),
        "volume": tool_output(["pactl", "get-sink-volume", "tavrin_null"], between),
        "modules": tool_output(["pactl", "list", "short", "modules"], between),
    }


def service_pid(pattern):
    """The process id of the test environment's service whose command line holds `pattern`."""
    out = subprocess.run(["pgrep", "-f", pattern], capture_output=True, text=True).stdout.split()
    if not out:
        raise AssertionError("no process matches %r" % pattern)
    return int(out[0])


class HostEnding(unittest.TestCase):
    """A host to end, and the device of a shielded, muted stream of a mirrored virtual monitor."""
    maxDiff = None

    def start_host(self):
        os.makedirs(OUTPUT, exist_ok=True)
        host = AppHost()
        self.addCleanup(lambda: host.proc.poll() is None and (host.proc.kill(), host.proc.wait()))
        return host

    def shielded_device(self, picture):
        """Starts a host, pairs a device through the QR code (saved as `picture`) and has it
        turn the shield on. Returns (host, the device's control connection)."""
        host = self.start_host()
        device = Device(name="Quit Tablet", kind=pb.Hello.ANDROID)
        path = os.path.join(OUTPUT, picture)
        self.assertEqual(device.pair(host.scanned_pairing_token(path)).pair_ack.status,
                         pb.HelloAck.OK)
        self.assertEqual(host.hook("close pair"), "hook ok")
        conn, ack = device.login()
        self.addCleanup(conn.close)
        self.assertEqual(ack.hello_ack.status, pb.HelloAck.OK)
        conn.send(envelope(screen_shield=pb.ScreenShield(mode=pb.ScreenShield.ON)))
        shield, _ = conn.recv_until("screen_shield_state", keepalive=True)
        self.assertTrue(shield.screen_shield_state.on)
        return host, conn

    def shielded_stream(self):
        """Starts a host; a device shields the screen and streams a virtual monitor that the
        panel mirrors, with the speakers muted. Returns (host, the device's control connection,
        the state from before the host started, the panel's brightness before)."""
        before = desktop_state()
        lit = brightness()
        host, conn = self.shielded_device("quit-pair-%s.png" % self.id().rsplit(".", 2)[-2])
        ping = conn.keepalive
        wait_for(lambda: brightness(between=ping) == 0.0, message="the panel dark", between=ping)

        rtc = RtcDevice()
        self.addCleanup(rtc.close)
        conn.send(envelope(viewport=pb.Viewport(width=1080, height=2400)))
        conn.start_stream(rtc, 60, codec="H264", display_uuid="virtual-mirror", audio=True,
                          mute_host_audio=True)
        wait_for(lambda: speakers_muted(ping), 60, "the speakers muted", between=ping)
        during = desktop_state(ping)
        self.assertIn("Tavrin", during["monitors"])
        # The pointer on the virtual monitor: its removal moves the pointer, which is input.
        centre = virtual_monitor_centre(during["monitors"])
        tool_output(["xdotool", "mousemove", str(centre[0]), str(centre[1])], ping)
        wait_for(lambda: pointer(ping) == centre, message="the pointer on the virtual monitor",
                 between=ping)
        self.assertRegex(during["monitors"], r"DUMMY0 1920/\d+x1080/\d+\+1920\+0")  # mirroring
        self.assertNotEqual(during["modules"], before["modules"])  # capture sink and loopback
        self.assertEqual(brightness(between=ping), 0.0)
        return host, conn, before, lit

    def assert_ended_by_itself(self, host, *statuses):
        """The host ended by itself (not by a signal) with one of `statuses`."""
        try:
            host.proc.wait(timeout=EXIT_WAIT)
        except subprocess.TimeoutExpired:
            self.fail("the host did not end within %d s" % EXIT_WAIT)
        host._stderr_reader.join(timeout=EXIT_WAIT)
        self.assertIn(host.proc.returncode, statuses, host.stderr()[-4000:])
        self.assertIsNone(SANITIZER_REPORT.search(host.stderr()), host.stderr()[-6000:])

    def assert_device_told(self, conn):
        bye, _ = conn.recv_until("bye", timeout=EXIT_WAIT)
        self.assertIsNotNone(bye, "the device was not told")

    def assert_asleep(self):
        """The displays asleep, as the quit left them with no lock screen to lock: the X
        server's screen saver is on, and no input ended it since."""
        on, since_input = x_screen_saver()
        self.assertTrue(on, "the displays are lit (%d ms since the last input)" % since_input)

    def assert_ended_in_order(self, host, conn, before, lit):
        """The host told the device, ended by itself with success and gave the desktop back
        as it was before it started (`before`, the panel's brightness `lit`), its displays
        asleep until real input."""
        self.assert_device_told(conn)
        self.assert_ended_by_itself(host, 0)
        self.assert_asleep()
        self.assertEqual(desktop_state(), before)
        self.assertEqual(brightness(), lit)
        self.assertIn("displays asleep", host.stderr())
        self.assert_asleep()  # still, after the reads above


class QuitWhileShielded(HostEnding):
    def test_sigterm_locks_the_screen_before_the_panel_lights_again(self):
        self.assertFalse(screen_saver_active())
        lit = brightness()
        lock_screen = LockScreen()
        self.addCleanup(lock_screen.unlock)
        self.addCleanup(lock_screen.close)
        host, conn = self.shielded_device("quit-pair-shielded.png")
        wait_for(lambda: brightness(between=conn.keepalive) == 0.0, message="the panel dark",
                 between=conn.keepalive)

        host.proc.send_signal(signal.SIGTERM)
        # Whenever the panel is seen lit during the quit, the screen is already locked.
        seen_lit_unlocked = False
        while host.proc.poll() is None:
            if brightness() != 0.0 and not screen_saver_active():
                seen_lit_unlocked = True
        self.assert_ended_by_itself(host, 0)
        self.assertEqual(brightness(), lit)
        self.assertEqual(lock_screen.locks, 1)
        self.assertTrue(screen_saver_active(), "the panel lit over an unlocked screen")
        self.assertFalse(seen_lit_unlocked, "the panel lit before the screen was locked")
        self.assertIn("screen locked (logind)", host.stderr())


class QuitOnSignal(HostEnding):
    def ended_by(self, sig):
        host, conn, before, lit = self.shielded_stream()
        host.proc.send_signal(sig)
        self.assert_ended_in_order(host, conn, before, lit)
        self.assertIn("quit: %s" % sig.name, host.stderr())

    def test_1_sigterm_gives_back_shield_sound_and_virtual_monitor(self):
        self.ended_by(signal.SIGTERM)

    def test_1_sigint_gives_back_shield_sound_and_virtual_monitor(self):
        self.ended_by(signal.SIGINT)

    def test_1_sighup_gives_back_shield_sound_and_virtual_monitor(self):
        self.ended_by(signal.SIGHUP)

    def signals_in_a_row(self, first, second):
        """Two signals 2 ms apart, as systemd ends a login session's scope (SIGTERM, then
        SIGHUP) or a closed terminal hangs up twice: one quit that gives everything back."""
        host, conn, before, lit = self.shielded_stream()
        host.proc.send_signal(first)
        time.sleep(0.002)
        host.proc.send_signal(second)
        self.assert_ended_in_order(host, conn, before, lit)
        self.assertIn("quit: %s" % first.name, host.stderr())
        self.assertIn("quit: %s again" % second.name, host.stderr())

    def test_2_sigterm_then_sighup_are_one_quit(self):
        self.signals_in_a_row(signal.SIGTERM, signal.SIGHUP)

    def test_3_two_sighups_are_one_quit(self):
        self.signals_in_a_row(signal.SIGHUP, signal.SIGHUP)

    def test_4_sigterm_while_the_sound_server_and_logind_do_not_answer(self):
        """The quit's calls to a stopped sound server and to a logind that holds the lock
        request end in their time: the host ends by its own quit, the device told, the screen
        given back (the panel lit, the virtual monitor and the mirrored layout gone) with the
        displays asleep, though the sound could not be; the next start gives the sound back."""
        host, conn, before, lit = self.shielded_stream()
        flag = os.path.join(os.environ["TAVRIN_ENV_DIR"], "logind-answers")
        hold_lock_requests(flag)
        self.addCleanup(end_screen_saver)  # the screen saver's Lock, asked once logind timed out
        self.addCleanup(lambda: open(flag, "w").close())
        pulse = service_pid("socket=%s/pulse/native" % os.environ["TAVRIN_ENV_DIR"])
        os.kill(pulse, signal.SIGSTOP)
        self.addCleanup(os.kill, pulse, signal.SIGCONT)
        host.proc.send_signal(signal.SIGTERM)
        self.assert_device_told(conn)
        self.assert_ended_by_itself(host, 0)
        self.assert_asleep()
        os.kill(pulse, signal.SIGCONT)
        open(flag, "w").close()
        after = desktop_state()
        for what in ("layout", "monitors", "gamma"):
            self.assertEqual(after[what], before[what], what)
        self.assertEqual(brightness(), lit)
        self.assert_asleep()
        # What the sound server could not take back, the next start puts back.
        again = self.start_host()
        wait_for(lambda: desktop_state() == before, 60, "the sound as before")
        again.proc.send_signal(signal.SIGTERM)
        self.assert_ended_by_itself(again, 0)


class QuitWhileUnlocking(HostEnding):
    def test_a_quit_while_the_password_is_typed_keeps_the_screen_locked(self):
        """The device sends the right password for the lock screen and the host gets SIGTERM
        while it types it: the typing stops before Return, the lock screen stays locked, and
        no character of the password is left in the keymap."""
        host, conn = self.shielded_device("quit-pair-unlocking.png")
        # Characters no layout key gives borrow spare keys; long enough to be typed for a while.
        password = ("Tr0ub4dor&3\u00e9\u00df\u00f8\u0142" * 8)[:120]
        locker = subprocess.Popen([LOCKER_BIN], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, encoding="utf-8")
        self.addCleanup(end_screen_saver)
        self.addCleanup(lambda: locker.poll() is None and (locker.kill(), locker.wait()))
        locker.stdin.write(password + "\n")
        locker.stdin.flush()
        self.assertEqual(locker.stdout.readline().strip(), "locked")
        state, _ = conn.recv_until("screen_lock_state", keepalive=True)
        while not state.screen_lock_state.locked:
            state, _ = conn.recv_until("screen_lock_state", keepalive=True)
        before = keymap_symbols()
        conn.send(envelope(screen_unlock=pb.ScreenUnlock(password=password)))
        # The first borrowed key shows the typing has begun.
        wait_for(lambda: "eacute" in keymap_symbols(), 30, "the password being typed")
        host.proc.send_signal(signal.SIGTERM)
        self.assert_device_told(conn)
        self.assert_ended_by_itself(host, 0)
        self.assertIsNone(locker.poll(), "the lock screen was unlocked")
        self.assertIn("unlock: the session ended; typing stopped", host.stderr())
        self.assertEqual(keymap_symbols() - before, set())
        self.assertNotIn(password, host.stderr())


if __name__ == "__main__":
    unittest.main()
