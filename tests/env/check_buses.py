#!/usr/bin/python3
'''Self-test of the private buses of with-env.sh: check_buses.py session|system (run inside the environment).'''

import os
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

MOCK = 'org.freedesktop.DBus.Mock'
SAVER = 'org.freedesktop.ScreenSaver'


def fail(message):
    print(f'check_buses: {message}', file=sys.stderr)
    sys.exit(1)


def expect(condition, message):
    if not condition:
        fail(message)


def call_names(obj):
    return [str(name) for _, name, _ in obj.GetCalls(dbus_interface=MOCK)]


def inhibitors(obj):
    held = obj.Get(MOCK, 'Inhibitors', dbus_interface='org.freedesktop.DBus.Properties')
    return [(int(cookie), str(app), str(why)) for cookie, app, why in held]


def check_address(variable):
    address = os.environ.get(variable, '')
    env_dir = os.environ.get('TAVRIN_ENV_DIR', '')
    expect(env_dir and address.startswith(f'unix:path={env_dir}/'),
           f'{variable}={address!r} is not a socket in the environment folder')


def check_notifications(bus):
    obj = bus.get_object('org.freedesktop.Notifications', '/org/freedesktop/Notifications')
    iface = 'org.freedesktop.Notifications'
    first = obj.Notify('Tavrin Host', dbus.UInt32(0), '', '接続', 'a &amp; b', dbus.Array([], 's'),
                       dbus.Dictionary({}, 'sv'), -1, dbus_interface=iface)
    second = obj.Notify('Tavrin Host', dbus.UInt32(0), '', 'x', 'y', dbus.Array([], 's'),
                        dbus.Dictionary({}, 'sv'), -1, dbus_interface=iface)
    expect(first > 0 and second != first, f'Notify ids {first}, {second} are not distinct and positive')
    calls = obj.GetCalls(dbus_interface=MOCK)
    notifies = [args for _, name, args in calls if name == 'Notify']
    expect(len(notifies) == 2, f'GetCalls shows {len(notifies)} Notify calls, expected 2')
    expect(str(notifies[0][0]) == 'Tavrin Host' and str(notifies[0][3]) == '接続',
           f'Notify arguments not recorded as sent: {notifies[0]!r}')


def check_screensaver(bus):
    main = bus.get_object(SAVER, '/org/freedesktop/ScreenSaver')
    alias = bus.get_object(SAVER, '/ScreenSaver')

    # Inhibitions are shared between both paths; each path records its own calls.
    a = main.Inhibit('Tavrin Host', 'session', dbus_interface=SAVER)
    b = alias.Inhibit('Tavrin Host', 'other', dbus_interface=SAVER)
    expect(a != b, f'Inhibit returned the same cookie twice ({a})')
    held = inhibitors(main)
    expect(held == [(int(a), 'Tavrin Host', 'session'), (int(b), 'Tavrin Host', 'other')],
           f'Inhibitors after two Inhibit calls: {held!r}')
    alias.UnInhibit(a, dbus_interface=SAVER)
    try:
        main.UnInhibit(a, dbus_interface=SAVER)
        fail('UnInhibit of a released cookie succeeded')
    except dbus.exceptions.DBusException as e:
        expect(e.get_dbus_name() == 'org.freedesktop.DBus.Error.InvalidArgs', f'unexpected error {e}')
    held = inhibitors(alias)
    expect(held == [(int(b), 'Tavrin Host', 'other')], f'Inhibitors after UnInhibit: {held!r}')
    expect(call_names(main) == ['Inhibit', 'UnInhibit'], f'calls on main path: {call_names(main)!r}')
    expect(call_names(alias) == ['Inhibit', 'UnInhibit'], f'calls on alias path: {call_names(alias)!r}')

    # ActiveChanged arrives on both paths; GetActive follows SetActive and Lock.
    seen = []
    loop = GLib.MainLoop()

    def on_active_changed(active, path=None):
        seen.append((str(path), bool(active)))
        if len(seen) == 6:
            loop.quit()

    bus.add_signal_receiver(on_active_changed, 'ActiveChanged', SAVER, SAVER, path_keyword='path')
    expect(not main.GetActive(dbus_interface=SAVER), 'the screen saver starts active')
    main.SetActive(True, dbus_interface=SAVER)
    expect(alias.GetActive(dbus_interface=SAVER), 'GetActive is false after SetActive(true)')
    main.SetActive(False, dbus_interface=SAVER)
    alias.Lock(dbus_interface=SAVER)
    alias.SimulateUserActivity(dbus_interface=SAVER)
    expect(main.GetActive(dbus_interface=SAVER), 'GetActive is false after Lock')
    GLib.timeout_add_seconds(10, loop.quit)
    loop.run()
    # Three changes (SetActive true, SetActive false, Lock), each signalled on both paths, in order.
    states = [active for _, active in seen]
    expect(states == [True, True, False, False, True, True], f'ActiveChanged signals: {seen!r}')
    expect(sorted(path for path, _ in seen[:2]) == ['/ScreenSaver', '/org/freedesktop/ScreenSaver'],
           f'ActiveChanged not sent on both paths: {seen!r}')


def check_session():
    check_address('DBUS_SESSION_BUS_ADDRESS')
    bus = dbus.SessionBus()
    check_notifications(bus)
    check_screensaver(bus)


def check_system():
    check_address('DBUS_SYSTEM_BUS_ADDRESS')
    bus = dbus.SystemBus()
    manager_obj = bus.get_object('org.freedesktop.login1', '/org/freedesktop/login1')
    manager = dbus.Interface(manager_obj, 'org.freedesktop.login1.Manager')
    sessions = manager.ListSessions()
    expect([(str(s[0]), int(s[1]), str(s[3])) for s in sessions] == [('c1', os.getuid(), 'seat0')],
           f'ListSessions: {sessions!r}')
    expect(os.environ.get('XDG_SESSION_ID') == 'c1', 'XDG_SESSION_ID is not the mock session')
    session = bus.get_object('org.freedesktop.login1', str(manager.GetSession('c1')))
    expect(not session.Get('org.freedesktop.login1.Session', 'LockedHint',
                           dbus_interface='org.freedesktop.DBus.Properties'), 'the session starts locked')

    fd = manager.Inhibit('sleep:idle', 'Tavrin Host', 'session', 'block')
    held = [(str(i[0]), str(i[1])) for i in manager.ListInhibitors()]
    expect(held == [('sleep:idle', 'Tavrin Host')], f'ListInhibitors while held: {held!r}')
    os.close(fd.take())  # dropping the descriptor ends the inhibition
    loop = GLib.MainLoop()

    def poll():
        if not manager.ListInhibitors():
            loop.quit()
            return False
        return True

    GLib.timeout_add(20, poll)
    GLib.timeout_add_seconds(10, loop.quit)
    loop.run()
    expect(not manager.ListInhibitors(), 'the inhibitor stays after its descriptor was closed')


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    which = sys.argv[1] if len(sys.argv) > 1 else ''
    if which == 'session':
        check_session()
    elif which == 'system':
        check_system()
    else:
        fail('usage: check_buses.py session|system')
    print(f'check_buses: {which} bus ok')


if __name__ == '__main__':
    main()
