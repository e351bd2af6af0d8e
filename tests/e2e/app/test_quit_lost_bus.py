"""End to end: the session bus ends under a running host (the desktop session is over). The
host ends as it does on a signal: the device is told, and the panel's gamma, the speakers, the
sound server's modules and the RandR layout are as they were before the host started."""

import os
import signal
import unittest

from test_quit_signal import HostEnding, service_pid


class QuitOnLostSessionBus(HostEnding):
    def test_the_host_ends_and_gives_everything_back(self):
        host, conn, before, lit = self.shielded_stream()
        os.kill(service_pid("config-file=%s/session-bus.conf" % os.environ["TAVRIN_ENV_DIR"]),
                signal.SIGKILL)
        self.assert_ended_in_order(host, conn, before, lit)
        self.assertIn("quit: the session bus is gone", host.stderr())


if __name__ == "__main__":
    unittest.main()
