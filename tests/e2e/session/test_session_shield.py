"""End to end on Xorg with the dummy driver, logind's mock and the ScreenSaver mock: the device
shields the screen (the panel goes black, the status says so) and takes the shield down again,
unlocks the tests' lock screen with one wrong and one right password, a host killed while
shielded has the screen locked at its next start before the panel gets its gamma back, and a
device that leaves a shielded virtual monitor leaves the displays asleep when nothing locks."""

import os
import subprocess
import unittest

import korvel_pb2 as pb
from desktop import (LockScreen, brightness, pointer, refuse_lock_requests, screen_saver_active,
                     tool_output, virtual_monitor_centre, x_screen_saver)
from host_process import BUILD, SessionHost, session_log_text
from paired_session import PairedSession
from rtc_device import RtcDevice
from tavrin_device import envelope
from waiting import wait_for

LOCKER_BIN = os.path.join(BUILD, "tests/integration/features/tavrin-test-locker")
PASSWORD = "Tr0ub4dor&3"
WRONG = "not-the-password"


class ShieldAndUnlock(PairedSession):
    device_name = "Shield Tablet"
    device_kind = pb.Hello.ANDROID

    @classmethod
    def setUpClass(cls):
        cls.lit = brightness()
        super().setUpClass()
        cls.expect_unlocked()

    @classmethod
    def login(cls):
        cls.conn, ack = cls.device.login()
        assert ack.hello_ack.status == pb.HelloAck.OK
        cls.expect_unlocked()

    @classmethod
    def expect_unlocked(cls):
        env, _ = cls.conn.recv_until("screen_lock_state")
        assert env is not None and not env.screen_lock_state.locked

    def send(self, **case):
        self.conn.send(envelope(**case))

    def recv_until(self, case):
        # Pings keep the session's idle watchdog quiet during the wait.
        env, _ = self.conn.recv_until(case, timeout=20, keepalive=True)
        self.assertIsNotNone(env, "no %s" % case)
        return getattr(env, case)

    def shield(self, mode):
        self.send(screen_shield=pb.ScreenShield(mode=mode))
        return self.recv_until("screen_shield_state").on

    def expect_status(self, shielded):
        while "shielded=%d" % shielded not in self.host.expect("status connected=1"):
            pass

    def test_1_shield_on_blacks_out_the_panel_and_off_gives_it_back(self):
        self.assertTrue(self.shield(pb.ScreenShield.ON))
        self.expect_status(1)
        wait_for(lambda: brightness() == 0.0, message="the panel dark")
        self.assertFalse(self.shield(pb.ScreenShield.OFF))
        self.expect_status(0)
        wait_for(lambda: brightness() == self.lit, message="the panel lit again")
        # The log is written on a queue of its own: its lines may trail what the screen shows.
        wait_for(lambda: "screen shield off" in session_log_text(), message="the shield off")
        log = session_log_text()
        self.assertIn("screen shield on (1 screens)", log)
        self.assertIn("shield blackout on (1 displays)", log)

    def test_2_wrong_then_right_password_unlocks_the_lock_screen(self):
        locker = subprocess.Popen([LOCKER_BIN], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        try:
            locker.stdin.write(PASSWORD + "\n")
            locker.stdin.flush()
            self.assertEqual(locker.stdout.readline().strip(), "locked")
            self.assertTrue(self.recv_until("screen_lock_state").locked)

            self.send(screen_unlock=pb.ScreenUnlock(password=WRONG))
            self.assertEqual(locker.stdout.readline().strip(), "wrong")
            notice = self.recv_until("notice")
            self.assertEqual(notice.level, pb.Notice.ERROR)
            self.assertIn("あと 4 回失敗すると", notice.text)

            self.send(screen_unlock=pb.ScreenUnlock(password=PASSWORD))
            self.assertEqual(locker.stdout.readline().strip(), "unlocked")
            self.assertFalse(self.recv_until("screen_lock_state").locked)
            self.assertEqual(locker.wait(timeout=10), 0)
        finally:
            if locker.poll() is None:
                locker.kill()
                locker.wait()
        wait_for(lambda: "screen lock state: unlocked" in session_log_text(),
                 message="the unlock in the log")
        log = session_log_text()
        self.assertIn("screen lock state: locked", log)
        self.assertIn("unlock: after 3 s locked=true", log)
        for secret in (PASSWORD, WRONG):
            self.assertNotIn(secret, log)
            self.assertNotIn(secret, self.host.stderr())

    def test_3_host_killed_while_shielded_locks_then_restores_the_panel_at_next_start(self):
        self.assertTrue(self.shield(pb.ScreenShield.ON))
        wait_for(lambda: brightness() == 0.0, message="the panel dark")
        self.host.proc.kill()
        self.host.proc.wait()
        self.conn.close()
        self.assertEqual(brightness(), 0.0)  # nothing gave the panel back
        lock_screen = LockScreen()
        self.addCleanup(lock_screen.close)
        self.assertFalse(screen_saver_active())
        type(self).host = SessionHost()
        wait_for(lambda: brightness() == self.lit, message="the panel lit again")
        # What the killed host's device did shows once the panel lights: locked first.
        self.assertTrue(screen_saver_active(), "the panel lit over an unlocked screen")
        self.assertEqual(lock_screen.locks, 1)
        lock_screen.unlock()
        wait_for(lambda: "screen lock state: unlocked" in session_log_text(),
                 message="the host seeing the unlock")
        type(self).login()

    def test_4_a_device_leaving_a_shielded_virtual_monitor_leaves_the_displays_asleep(self):
        """Nothing can lock the screen: the shield's end puts the displays to sleep. The
        virtual monitor under the pointer goes first, while the panel is black (its removal
        moves the pointer, which is input), so the displays still sleep once the panel lit."""
        refuse_lock_requests()
        ping = self.conn.keepalive
        self.assertTrue(self.shield(pb.ScreenShield.ON))
        wait_for(lambda: brightness(between=ping) == 0.0, message="the panel dark", between=ping)
        self.send(viewport=pb.Viewport(width=1080, height=2400))
        rtc = RtcDevice()
        self.addCleanup(rtc.close)
        self.conn.start_stream(rtc, 60, codec="H264", display_uuid="virtual-mirror")
        centre = virtual_monitor_centre(tool_output(["xrandr", "--listmonitors"], ping))
        tool_output(["xdotool", "mousemove", str(centre[0]), str(centre[1])], ping)
        wait_for(lambda: pointer(ping) == centre, message="the pointer on the monitor", between=ping)
        self.send(bye=pb.Bye(reason="done"))
        wait_for(lambda: brightness() == self.lit, 60, "the panel lit again")
        wait_for(lambda: "Tavrin" not in tool_output(["xrandr", "--listmonitors"]), 30,
                 "the monitor removed")
        on, since_input = x_screen_saver()
        self.assertTrue(on, "the displays woke %d ms ago" % since_input)
        wait_for(lambda: "displays asleep" in session_log_text(), message="the sleep in the log")
        self.assertIn("screen lock failed", session_log_text())


if __name__ == "__main__":
    unittest.main()
