"""End to end: tavrin-host as a user starts it, under a private X server with a tray host and
private buses, paired with and connected to by the independent device client.

The application is driven through its test hook (TAVRIN_HOST_TEST_HOOK=1: commands on standard
input, answers starting with "hook "); what it shows is read back from its widgets, from
screenshots, from the D-Bus mocks it calls and from the files it writes."""

import hashlib
import json
import os
import re
import subprocess
import time
import unittest
import urllib.parse

import dbus

import korvel_pb2 as pb
from host_process import APP_OUTPUT as OUTPUT, AppHost, session_log_text
from tavrin_device import Connection, Device, envelope, token_of
from waiting import run_pinging, wait_for

DATA = os.path.join(os.environ["XDG_DATA_HOME"], "Korvel")
AUTOSTART = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart",
                         "com.tavrinremote.host.desktop")
OK = pb.HelloAck.OK
TRAY_WIDTH, TRAY_HEIGHT = 96, 28  # trayer's strip at the top right of the screen


def notifications():
    """(summary, body, app name) of every Notify call the notification daemon mock received."""
    mock = dbus.SessionBus().get_object("org.freedesktop.Notifications",
                                        "/org/freedesktop/Notifications")
    calls = mock.GetCalls(dbus_interface="org.freedesktop.DBus.Mock")
    return [(str(args[3]), str(args[4]), str(args[0]))
            for _, method, args in calls if method == "Notify"]


def inhibitors():
    logind = dbus.SystemBus().get_object("org.freedesktop.login1", "/org/freedesktop/login1")
    return [tuple(str(x) for x in i[:4]) for i in logind.ListInhibitors(
        dbus_interface="org.freedesktop.login1.Manager")]


class AppEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(OUTPUT, exist_ok=True)
        cls.tray = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
             str(TRAY_WIDTH), "--height", str(TRAY_HEIGHT), "--transparent", "false", "--tint",
             "0x303030"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.host = AppHost()
        cls.fingerprint = cls.host.fingerprint

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        cls.tray.terminate()
        cls.tray.wait()

    # --- hook helpers ---

    def grab(self, window, name):
        return self.host.grab(window, os.path.join(OUTPUT, name))

    def screen(self, name, between=None):
        path = os.path.join(OUTPUT, name)
        run_pinging(["import", "-window", "root", path], between, check=True)
        return path

    def tray_state(self):
        fields = dict(item.split("=", 1) for item in self.host.hook("tray").split()[2:])
        return fields

    def show_in_file_manager(self, button, between=None):
        """Presses `button` with a file manager (a D-Bus mock) on the session bus; returns the
        URIs it was asked to show. `between` runs while it waits."""
        mock = subprocess.Popen(
            ["/usr/bin/python3", "-m", "dbusmock", "--session", "org.freedesktop.FileManager1",
             "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            bus = dbus.SessionBus()
            wait_for(lambda: bus.name_has_owner("org.freedesktop.FileManager1"),
                     message="the file manager mock", between=between)
            manager = bus.get_object("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1")
            manager.AddMethod("", "ShowItems", "ass", "", "",
                              dbus_interface="org.freedesktop.DBus.Mock")
            self.assertEqual(self.host.hook("click panel " + button), "hook ok")
            calls = wait_for(lambda: [c for c in manager.GetCalls(
                dbus_interface="org.freedesktop.DBus.Mock") if c[1] == "ShowItems"],
                message="ShowItems", between=between)
            return [str(uri) for uri in calls[0][2][0]]
        finally:
            mock.terminate()
            mock.wait()

    def open_link(self):
        self.assertEqual(self.host.hook("open pair"), "hook ok")
        lines = self.host.dump_showing("pair", "button: リンクをコピー")
        return self.host.scanned_pairing_link(os.path.join(OUTPUT, "add-device.png")), lines

    # --- tests, in order ---

    def icon_in_the_tray(self):
        """The tray state once the icon sits in trayer's area at the top right; before trayer
        has embedded it, the icon reports a geometry at the screen's origin."""
        s = self.tray_state()
        if s["visible"] != "1" or s["available"] != "1":
            return None
        x, y, w, h = (int(v) for v in s["geometry"].split(","))
        root = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True, check=True).stdout
        width = int(re.search(r"Width: (\d+)", root).group(1))
        return s if w > 0 and x >= width - TRAY_WIDTH and y < TRAY_HEIGHT else None

    def test_1_idle_panel_in_the_tray(self):
        state = wait_for(self.icon_in_the_tray, message="the tray icon in the tray")
        self.assertEqual(state["dot"], "0")
        self.assertEqual(state["panel"], "0")
        # A click on the icon opens the panel.
        x, y, w, h = (int(v) for v in state["geometry"].split(","))
        click = ["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"]
        subprocess.run(click, check=True)
        wait_for(lambda: self.tray_state()["panel"] == "1", message="the panel after a click")
        subprocess.run(click, check=True)  # a second click closes it
        wait_for(lambda: self.tray_state()["panel"] == "0", message="the panel closed")
        self.assertEqual(self.host.hook("show panel"), "hook ok")
        lines = self.host.dump("panel")
        self.assertIn("接続を待っています", lines)
        self.assertIn("待機中", lines)
        self.assertIn("まだありません。「端末を追加」で QR コードを表示し、端末（Android・iPhone・iPad）"
                      "で読み取ってください。", lines)
        self.assertIn("通信は TLS 1.3 で暗号化されています。証明書の指紋：%s…" % self.fingerprint[:16],
                      lines)
        self.assertNotIn("button: 切断", lines)
        self.grab("panel", "panel-idle.png")
        self.screen("screen-idle.png")

    def test_2_add_device_window_pairs_once(self):
        link, lines = self.open_link()
        self.assertIn("残り 4 分 59 秒・1 回だけ使えます", lines)
        url = urllib.parse.urlsplit(link)
        self.assertEqual((url.scheme, url.netloc, url.path), ("kvl", "pair", ""))
        items = urllib.parse.parse_qsl(url.query, keep_blank_values=True, strict_parsing=True)
        self.assertEqual([name for name, _ in items], ["v", "id", "n", "a", "p", "fp", "t"])
        values = dict(items)
        self.assertEqual(values["v"], "1")
        self.assertEqual(values["a"], "192.168.77.2", "the namespace's LAN address")
        self.assertEqual(values["p"], "47800")
        self.assertEqual(values["fp"], self.fingerprint)
        token = values["t"]
        self.assertRegex(token, r"^[A-Za-z0-9_-]{22}$")

        self.assertEqual(self.host.hook("click pair リンクをコピー"), "hook ok")
        self.host.dump_showing("pair", "button: コピーしました")
        clip = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                              text=True, timeout=10).stdout
        self.assertEqual(clip, link)

        device = Device(name="Pixel Tablet")
        self.assertEqual(device.pair(token).pair_ack.status, OK)
        self.assertEqual(device.host_id, values["id"])
        self.host.dump_showing("pair", "✅ Pixel Tablet を登録しました")
        self.grab("pair", "add-device-paired.png")
        self.assertEqual(self.host.hook("close pair"), "hook ok")
        type(self).device = device

        # A link whose window was closed is dead.
        link, _ = self.open_link()
        late = token_of(link)
        self.assertEqual(self.host.hook("close pair"), "hook ok")
        self.assertEqual(Device(name="Late").pair(late).pair_ack.status, pb.HelloAck.PAIRING_INVALID)

    def test_3_session_status_notices_and_log(self):
        device = self.device
        logged_in = time.monotonic()
        conn, ack = device.login()
        self.assertEqual(ack.hello_ack.status, OK)
        # The device pings while it waits, or a busy machine's slow steps add up to the silence
        # that ends a session.
        ping = conn.keepalive
        lines = self.host.dump_showing("panel", "接続中：Pixel Tablet（ローカル）", between=ping)
        self.assertIn("button: 切断", lines)
        self.assertIn("接続中", lines)  # the device row's mark
        self.assertEqual(wait_for(lambda: self.tray_state()["dot"] == "1", message="green dot", between=ping),
                         True)
        wait_for(lambda: ("Pixel Tablet が接続しました", "接続元：ローカル", "Tavrin Host")
                 in notifications(), message="the connect notice", between=ping)
        self.grab("panel", "panel-connected.png")
        self.screen("screen-connected.png", between=ping)

        conn.send(envelope(bye=pb.Bye(reason="done", temporary=False)))
        self.assertTrue(conn.closed_by_host())
        conn.close()
        # The session lasted as long as the steps above took: on a busy machine, seconds.
        longest = int(time.monotonic() - logged_in) + 1
        started = time.monotonic()
        wait_for(lambda: any(n[0] == "Pixel Tablet が切断しました" for n in notifications()),
                 timeout=10, message="the disconnect notice")
        self.assertLess(time.monotonic() - started, 10, "an intended end is announced at once")
        notice = [n for n in notifications() if n[0] == "Pixel Tablet が切断しました"][0]
        shown = re.fullmatch(r"Pixel Tablet で切断（(\d+) 秒）", notice[1])
        self.assertIsNotNone(shown, notice[1])
        self.assertLessEqual(int(shown.group(1)), longest)
        with open(os.path.join(DATA, "connections.jsonl"), encoding="utf-8") as f:
            entries = [json.loads(line) for line in f]
        self.assertEqual([e["event"] for e in entries], ["connect", "disconnect"])
        self.assertEqual(entries[1]["reason"], "Pixel Tablet で切断")
        self.assertEqual(entries[1]["durationSec"], int(shown.group(1)))
        lines = self.host.dump_showing("panel", "接続を待っています")
        self.assertTrue(any(line.endswith("接続 Pixel Tablet（ローカル）") for line in lines), lines)
        wait_for(lambda: self.tray_state()["dot"] == "0", message="dot gone")

    def test_3a_the_panels_shield_row_takes_the_shield_down(self):
        conn, ack = self.device.login()
        self.assertEqual(ack.hello_ack.status, OK)
        conn.send(envelope(screen_shield=pb.ScreenShield(mode=pb.ScreenShield.ON)))
        state, _ = conn.recv_until("screen_shield_state", keepalive=True)
        self.assertTrue(state.screen_shield_state.on)
        lines = self.host.dump_showing("panel", "🕶 自宅の画面を隠しています", between=conn.keepalive)
        self.assertIn("button: 隠すのをやめる", lines)
        self.assertEqual(self.host.hook("click panel 隠すのをやめる"), "hook ok")
        state, _ = conn.recv_until("screen_shield_state", keepalive=True)
        self.assertFalse(state.screen_shield_state.on)
        wait_for(lambda: "🕶 自宅の画面を隠しています" not in self.host.dump("panel"),
                 message="the shield row gone", between=conn.keepalive)
        conn.send(envelope(bye=pb.Bye(reason="done", temporary=False)))
        self.assertTrue(conn.closed_by_host())
        conn.close()
        wait_for(lambda: "screen shield off" in session_log_text(), message="the shield-off log line")

    def test_4_removing_the_connected_device_ends_its_session(self):
        device = self.device
        # The earlier session's end has reached the panel, so the connection seen below is this one.
        self.host.dump_showing("panel", "接続を待っています")
        conn, ack = device.login()
        self.assertEqual(ack.hello_ack.status, OK)
        self.host.dump_showing("panel", "接続中：Pixel Tablet（ローカル）", between=conn.keepalive)
        self.assertEqual(self.host.hook("click panel 削除"), "hook ok")
        alert = wait_for(lambda: self.host.dump("alert"), message="the confirmation",
                         between=conn.keepalive)
        self.assertIn("「Pixel Tablet」の登録を削除しますか？", alert)
        self.assertIn("この端末は、もう一度登録するまで接続できません。いま接続中です。削除すると切断されます。",
                      alert)
        self.grab("alert", "remove-confirmation.png")
        self.assertEqual(self.host.hook("click alert 削除"), "hook ok")
        bye, _ = conn.recv_until("bye")
        self.assertIsNotNone(bye)
        self.assertEqual(bye.bye.reason, "この端末の登録が削除されました")
        self.assertTrue(conn.closed_by_host())
        conn.close()
        self.host.dump_showing("panel", "まだありません。「端末を追加」で QR コードを表示し、端末（Android・iPhone・iPad）"
                       "で読み取ってください。")
        again, answer = device.login()
        self.assertEqual(answer.hello_ack.status, pb.HelloAck.UNKNOWN_DEVICE)
        again.close()
        self.assertIn("device removed: Pixel Tablet", session_log_text())

    def test_5_keep_awake_and_launch_at_login_from_the_panel(self):
        keep = "待機中も Mac をスリープさせない（出先から接続するため）"
        self.assertEqual(self.host.hook("click panel " + keep), "hook ok")
        held = wait_for(inhibitors, message="the inhibitor")
        self.assertEqual(held, [("sleep:idle", "Tavrin Host",
                                 "Tavrin Host：出先から接続できるように待機中", "block")])
        self.host.dump_showing("panel", "[x] " + keep)
        self.assertEqual(self.host.hook("click panel " + keep), "hook ok")
        wait_for(lambda: inhibitors() == [], message="the inhibitor released")

        login = "ログイン時に起動"
        self.assertEqual(self.host.hook("click panel " + login), "hook ok")
        self.host.dump_showing("panel", "[x] " + login)
        self.assertTrue(os.path.exists(AUTOSTART))
        self.assertEqual(self.host.hook("click panel " + login), "hook ok")
        self.host.dump_showing("panel", "[ ] " + login)
        self.assertFalse(os.path.exists(AUTOSTART))

        # An autostart folder that cannot be made: the switch stays off and says why.
        os.rmdir(os.path.dirname(AUTOSTART))
        with open(os.path.dirname(AUTOSTART), "w") as f:
            f.write("in the way")
        try:
            self.assertEqual(self.host.hook("click panel " + login), "hook ok")
            lines = wait_for(lambda: (lambda d: d if any(x.startswith("設定できませんでした：")
                                                         for x in d) else None)(
                self.host.dump("panel")), message="the login item error")
            self.assertIn("[ ] " + login, lines)
            self.grab("panel", "panel-login-error.png")
        finally:
            os.remove(os.path.dirname(AUTOSTART))

    def test_6_files_both_ways_from_the_panel_and_the_tray(self):
        link, _ = self.open_link()
        device = Device(name="Pixel Tablet")
        self.assertEqual(device.pair(token_of(link)).pair_ack.status, OK)
        self.assertEqual(self.host.hook("close pair"), "hook ok")
        control, ack = device.login()
        self.addCleanup(control.close)
        self.assertEqual(ack.hello_ack.status, OK)
        self.host.dump_showing("panel", "接続中：Pixel Tablet（ローカル）")
        files, ack = device.login(channel=pb.Hello.FILES)
        self.addCleanup(files.close)
        self.assertEqual(ack.hello_ack.status, OK)
        # The files connection carries no keepalive: the device pings on its control connection
        # while it waits, or a busy machine's slow steps add up to the silence that ends a session.
        ping = control.keepalive

        # The device sends a photo: it lands in Downloads and its row offers to show it.
        photo = os.urandom(200_000)
        files.send(envelope(file_offer=pb.FileOffer(
            id="photo-1", name="photo from tablet.jpg", size=len(photo),
            sha256=hashlib.sha256(photo).digest())))
        accept, _ = files.recv_until("file_accept", between=ping)
        self.assertEqual(accept.file_accept.offset, 0)
        files.send(envelope(file_chunk=pb.FileChunk(id="photo-1", offset=0, data=photo)))
        files.send(envelope(file_end=pb.FileEnd(id="photo-1")))
        result, _ = files.recv_until("file_result", between=ping)
        self.assertTrue(result.file_result.ok)
        with open(os.path.join(os.environ["HOME"], "Downloads", "photo from tablet.jpg"), "rb") as f:
            self.assertEqual(f.read(), photo)
        self.host.dump_showing("panel", "button: Finder で表示", between=ping)
        self.assertEqual(self.show_in_file_manager("Finder で表示", between=ping),
                         ["file://" + urllib.parse.quote(os.path.join(
                             os.environ["HOME"], "Downloads", "photo from tablet.jpg"))])

        # A file dropped on the panel's drop zone goes to the device, paced (1 MB/s on loopback).
        report = os.urandom(3_000_000)
        path = os.path.join(os.environ["HOME"], "quarterly report.bin")
        with open(path, "wb") as f:
            f.write(report)
        self.assertEqual(self.host.hook("show panel"), "hook ok")
        self.assertEqual(self.host.hook("drop panel " + path), "hook dropped 1")
        offer, _ = files.recv_until("file_offer", timeout=30, between=ping)
        self.assertEqual((offer.file_offer.name, offer.file_offer.size),
                         ("quarterly report.bin", len(report)))
        files.send(envelope(file_accept=pb.FileAccept(id=offer.file_offer.id, offset=0)))
        received = b""
        while len(received) < 200_000:
            chunk, _ = files.recv_until("file_chunk", between=ping)
            received += chunk.file_chunk.data
        lines = self.host.dump_showing("panel", "↑ quarterly report.bin", between=ping)
        self.assertIn("↓ photo from tablet.jpg", lines)
        self.assertTrue(any(" / 3" in line and "MB" in line for line in lines), lines)
        self.grab("panel", "panel-files.png")
        while True:
            ping()
            env = files.recv(timeout=30)
            self.assertIsNotNone(env)
            if env.WhichOneof("msg") == "file_end":
                break
            received += env.file_chunk.data
        self.assertEqual(received, report)
        files.send(envelope(file_result=pb.FileResult(id=offer.file_offer.id, ok=True)))
        wait_for(lambda: any(n[0] == "Pixel Tablet にファイルを送りました" and
                             n[1] == "quarterly report.bin" for n in notifications()),
                 message="the sent notice", between=ping)

        # On this XEmbed tray the icon itself takes drops too.
        note = os.path.join(os.environ["HOME"], "note.txt")
        with open(note, "wb") as f:
            f.write(b"dropped on the icon")
        dropped = wait_for(lambda: (lambda a: a if a != "hook missing" else None)(
            self.host.hook("drop tray " + note)), message="the tray drop target", between=ping)
        self.assertEqual(dropped, "hook dropped 1")
        offer, _ = files.recv_until("file_offer", timeout=30, between=ping)
        self.assertEqual(offer.file_offer.name, "note.txt")

        control.send(envelope(bye=pb.Bye(reason="done", temporary=False)))
        self.assertTrue(control.closed_by_host())
        self.assertTrue(files.closed_by_host())

    def test_9_quit_from_the_panel(self):
        self.assertEqual(self.host.hook("click panel 終了"), "hook ok")
        self.assertEqual(self.host.proc.wait(timeout=15), 0)


class CommandLineOptions(unittest.TestCase):
    """Further starts (after AppEndToEnd's host has quit): the command-line options, and a
    host whose TLS key cannot be read."""

    def test_broken_identity_keeps_the_app_running_without_listening(self):
        data = os.path.join(os.environ["TAVRIN_ENV_DIR"], "broken-data")
        os.makedirs(os.path.join(data, "Korvel", "tls"), mode=0o700)
        key = os.path.join(data, "Korvel", "tls", "key.pem")
        with open(os.open(key, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("not a key\n")
        host = AppHost(env={"XDG_DATA_HOME": data}, listening=False)
        try:
            lines = host.dump("panel")
            failure = [line for line in lines if line.startswith("証明書を用意できませんでした：")]
            self.assertEqual(len(failure), 1, lines)
            self.assertIn("通信は TLS 1.3 で暗号化されています。証明書の指紋：…", lines)
            self.assertEqual(host.hook("open pair"), "hook ok")
            self.assertIn("有効期限が切れました", host.dump("pair"))
            with open(key) as f:
                self.assertEqual(f.read(), "not a key\n", "an unreadable key is never replaced")
            with self.assertRaises(OSError):
                Connection(timeout=2)
        finally:
            host.stop()

    def test_pair_lifetime_and_measure(self):
        host = AppHost(["--pair-lifetime", "90", "--measure"], listening=False)
        try:
            self.assertEqual(host.hook("open pair"), "hook ok")
            wait_for(lambda: "残り 1 分 29 秒・1 回だけ使えます" in host.dump("pair"), 15,
                     "the add-device window's 90 s lifetime")
            self.assertIn("[x] 計測モード（計測用パッチを表示）", host.dump("panel"))
        finally:
            host.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
