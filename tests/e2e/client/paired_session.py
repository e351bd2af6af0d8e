"""The fixture of the session tests that run on one session: the session test program started
for the test class, and a device paired with it and logged in."""

import unittest

from host_process import SessionHost
from tavrin_device import Device, korvel_pb2


class PairedSession(unittest.TestCase):
    """`host` (a SessionHost), `device` (named `device_name`, of `device_kind`) and `conn`, its
    control connection. A subclass prepares the desktop before calling setUpClass and gives
    back what it changed after tearDownClass."""
    device_name = "Test Pixel"
    device_kind = korvel_pb2.Hello.IPAD

    @classmethod
    def setUpClass(cls):
        cls.host = SessionHost()
        try:
            cls.device = Device(name=cls.device_name, kind=cls.device_kind)
            cls.conn = cls.device.pair_and_login(cls.host.token)
        except BaseException:
            cls.host.stop(check=False)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.conn.close()
        cls.host.stop()
