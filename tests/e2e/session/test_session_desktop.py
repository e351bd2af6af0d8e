"""End to end on an X server: a session brings the key map and display list, keeps the key map
current, and the device's pointer and keys reach the X server."""

import subprocess
import time
import unittest

import korvel_pb2 as pb
from desktop import pointer
from paired_session import PairedSession
from tavrin_device import envelope
from waiting import wait_for


class DesktopSession(PairedSession):
    device_name = "Desk Tablet"
    device_kind = pb.Hello.ANDROID

    @classmethod
    def setUpClass(cls):
        subprocess.run(["setxkbmap", "us"], check=True)
        super().setUpClass()
        cls.first = []
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and not (
                {"key_map", "display_list", "screen_lock_state"}
                <= {e.WhichOneof("msg") for e in cls.first}):
            env = cls.conn.recv(timeout=5)
            if env is None:
                break
            cls.first.append(env)

    def first_of(self, case):
        for env in self.first:
            if env.WhichOneof("msg") == case:
                return getattr(env, case)
        self.fail("no %s at session begin" % case)

    def test_session_begins_with_key_map_and_display_list(self):
        key_map = self.first_of("key_map")
        self.assertEqual(key_map.source_id, "xkb:us")
        labels = {k.key_code: (k.normal, k.shift) for k in key_map.keys}
        self.assertEqual(labels[0], ("a", "A"))
        self.assertNotIn(36, labels)  # Return has no label
        displays = self.first_of("display_list").displays
        self.assertEqual([d.uuid for d in displays[:2]], ["virtual", "virtual-mirror"])
        self.assertIn("Fold7", displays[0].name)
        self.assertGreaterEqual(len(displays), 3)
        self.assertTrue(displays[2].main)
        self.assertEqual((displays[2].width_pt, displays[2].height_pt), (1920, 1080))

    def test_layout_change_sends_a_new_key_map_only_when_it_differs(self):
        subprocess.run(["setxkbmap", "de"], check=True)
        env, _ = self.conn.recv_until("key_map", keepalive=True, timeout=30)
        self.assertIsNotNone(env)
        self.assertEqual(env.key_map.source_id, "xkb:de")
        labels = {k.key_code: k.normal for k in env.key_map.keys}
        self.assertEqual((labels[6], labels[16]), ("y", "z"))  # Mac Z and Y positions swap
        subprocess.run(["setxkbmap", "de"], check=True)
        again, _ = self.conn.recv_until("key_map", keepalive=True, timeout=2)
        self.assertIsNone(again)
        subprocess.run(["setxkbmap", "us"], check=True)
        back, _ = self.conn.recv_until("key_map", keepalive=True, timeout=30)
        self.assertEqual(back.key_map.source_id, "xkb:us")

    def test_pointer_moves_reach_the_x_server(self):
        self.conn.send(envelope(mouse_move=pb.MouseMove(relative=False, x=0.25, y=0.5)))
        self.conn.ping(2)
        wait_for(lambda: pointer() == (480, 540), 30, "the pointer at (480, 540)")
        self.assertEqual(pointer(), (480, 540))
        self.conn.send(envelope(mouse_move=pb.MouseMove(relative=True, x=10, y=-20)))
        wait_for(lambda: pointer() == (490, 520), 30, "the pointer at (490, 520)")
        self.assertEqual(pointer(), (490, 520))


if __name__ == "__main__":
    import warnings
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main(verbosity=2)
