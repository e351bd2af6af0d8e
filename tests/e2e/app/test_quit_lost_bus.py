"""End to end: the session bus ends under a running host (the desktop session is over). The
host ends as it does on a signal: the device is told, and the panel's gamma, the speakers, the
sound server's modules and the RandR layout are as they were before the host started."""

import os
import signal
import unittest

from desktop import brightness
from test_quit_signal import HostEnding, desktop_state, service_pid


class QuitOnLostSessionBus(HostEnding):
    def test_the_host_ends_and_gives_everything_back(self):
        host, conn, before, lit = self.shielded_stream()
        os.kill(service_pid("config-file=%s/session-bus.conf" % os.environ["TAVRIN_ENV_DIR"]),
                signal.SIGKILL)
        self.assert_device_told(conn)
        self.assert_ended_by_itself(host, 0)
        self.assertEqual(desktop_state(), before)
        self.assertEqual(brightness(), lit)
        self.assertIn("quit: the session bus is gone", host.stderr())


if __name__ == "__main__":
    unittest.main()
