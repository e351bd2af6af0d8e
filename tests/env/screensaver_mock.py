'''org.freedesktop.ScreenSaver mock for the test environment (a python3-dbusmock template).

Load with: python3 -m dbusmock --session --template tests/env/screensaver_mock.py [-p '{"active": false}']

Serves the interface on /org/freedesktop/ScreenSaver and on /ScreenSaver; both paths share one state
(active flag, inhibitions). Every call is recorded on the object it was made on, so a test reads it
with org.freedesktop.DBus.Mock.GetCalls on that path. ActiveChanged(b) is emitted on both paths
whenever the active flag changes (SetActive, Lock). The inhibitions currently held are the property
org.freedesktop.DBus.Mock.Inhibitors, a(uss) of (cookie, application, reason), on both paths (reading
a property is not recorded as a call).
'''

import time

import dbus

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.ScreenSaver'
MAIN_OBJ = '/org/freedesktop/ScreenSaver'
MAIN_IFACE = 'org.freedesktop.ScreenSaver'
ALIAS_OBJ = '/ScreenSaver'
SYSTEM_BUS = False


class _State:
    def __init__(self, active):
        self.active = active
        self.active_since = time.monotonic() if active else None
        self.next_cookie = 1
        self.inhibitors = {}  # cookie -> (application, reason)


_state = _State(False)


def _set_active(active):
    active = bool(active)
    if active == _state.active:
        return
    _state.active = active
    _state.active_since = time.monotonic() if active else None
    for path in (MAIN_OBJ, ALIAS_OBJ):
        obj = mockobject.objects.get(path)
        if obj is not None:
            obj.EmitSignal(MAIN_IFACE, 'ActiveChanged', 'b', [dbus.Boolean(active)])


def _publish_inhibitors():
    held = dbus.Array([(dbus.UInt32(cookie), app, reason)
                       for cookie, (app, reason) in sorted(_state.inhibitors.items())],
                      signature='(uss)')
    for path in (MAIN_OBJ, ALIAS_OBJ):
        obj = mockobject.objects.get(path)
        if obj is not None:
            obj.props.setdefault(MOCK_IFACE, {})['Inhibitors'] = held


def _inhibit(_obj, application, reason):
    cookie = _state.next_cookie
    _state.next_cookie += 1
    _state.inhibitors[cookie] = (str(application), str(reason))
    _publish_inhibitors()
    return dbus.UInt32(cookie)


def _uninhibit(_obj, cookie):
    if int(cookie) not in _state.inhibitors:
        raise dbus.exceptions.DBusException(f'no inhibition with cookie {int(cookie)}',
                                            name='org.freedesktop.DBus.Error.InvalidArgs')
    del _state.inhibitors[int(cookie)]
    _publish_inhibitors()


def _get_active(_obj):
    return dbus.Boolean(_state.active)


def _set_active_method(_obj, active):
    _set_active(active)
    return dbus.Boolean(True)


def _lock(_obj):
    _set_active(True)


def _simulate_user_activity(_obj):
    pass


def _get_active_time(_obj):
    if _state.active_since is None:
        return dbus.UInt32(0)
    return dbus.UInt32(int(time.monotonic() - _state.active_since))


def _get_session_idle_time(_obj):
    return dbus.UInt32(0)


_METHODS = [
    ('Inhibit', 'ss', 'u', _inhibit),
    ('UnInhibit', 'u', '', _uninhibit),
    ('GetActive', '', 'b', _get_active),
    ('SetActive', 'b', 'b', _set_active_method),
    ('Lock', '', '', _lock),
    ('SimulateUserActivity', '', '', _simulate_user_activity),
    ('GetActiveTime', '', 'u', _get_active_time),
    ('GetSessionIdleTime', '', 'u', _get_session_idle_time),
]


def load(mock, parameters):
    if parameters.get('active', False):
        _state.active = True
        _state.active_since = time.monotonic()
    mock.AddMethods(MAIN_IFACE, _METHODS)
    mock.AddObject(ALIAS_OBJ, MAIN_IFACE, {}, _METHODS)
    _publish_inhibitors()
