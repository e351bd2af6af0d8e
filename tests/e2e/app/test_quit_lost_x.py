"""End to end: the X server ends under a running host that shields the screen and streams a
mirrored virtual monitor with the speakers muted. What lived on the X server went with it; the
host ends by itself, tells the device, and gives the speakers and the sound server's modules
back."""

import os
import signal
import unittest

from desktop import speakers_muted, tool_output
from test_quit_signal import HostEnding, service_pid


class QuitOnLostXServer(HostEnding):
    def test_the_host_ends_and_gives_the_sound_back(self):
        host, conn, before, _ = self.shielded_stream()
        os.kill(service_pid("Xorg -config %s/" % os.environ["TAVRIN_ENV_DIR"]), signal.SIGKILL)
        self.assert_device_told(conn)
        # Qt's X11 platform ends the process with status 1 when its X connection breaks.
        self.assert_ended_by_itself(host, 1)
        self.assertFalse(speakers_muted())
        self.assertEqual(tool_output(["pactl", "list", "short", "modules"]), before["modules"])
        self.assertIn("quit: the process is ending from within the event loop", host.stderr())


if __name__ == "__main__":
    unittest.main()
