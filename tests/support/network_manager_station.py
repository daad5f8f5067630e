'''NetworkManager as a station's Wi-Fi meets it, for python3-dbusmock.

The stock NetworkManager template activates every connection at once. This one adds what the
console's Wi-Fi screen has to cope with: networks that join in stages (the device going through
prepare, config, ip-config to activated while the active connection is activating), a wrong
password ending in "no secrets", networks out of range, hidden networks found only when asked
for by name, a network behind a login page (connectivity "portal"), an 802.1X network, one
that never answers, and one whose DHCP gives no address; HoldCalls makes one of its methods
take calls and never answer them. Load it with
  python3 -m dbusmock --system --template network_manager_station.py
and describe the air with AddStationNetwork on /org/freedesktop (org.freedesktop.DBus.Mock).
'''

import dbus
from gi.repository import GLib

import dbusmock
from dbusmock import MOCK_IFACE
from dbusmock.mockobject import objects as mock_objects
# The stock template's methods (AddWiFiDevice, SetProperty, ...) and constants come along.
from dbusmock.templates.networkmanager import *  # noqa: F401,F403 pylint: disable=wildcard-import,unused-wildcard-import
from dbusmock.templates import networkmanager as stock

BUS_NAME = stock.BUS_NAME
MAIN_OBJ = stock.MAIN_OBJ
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

# NMDeviceStateReason, NMActiveConnectionStateReason
REASON_NONE = 0
REASON_NO_SECRETS = 7
REASON_DHCP_FAILED = 17
REASON_SSID_NOT_FOUND = 53
ACTIVE_REASON_DEVICE_DISCONNECTED = 3
ACTIVE_REASON_NO_SECRETS = 9

# One step of an activation every this many milliseconds: long enough for the console's window
# to draw "连接中", short enough to keep the tests quick.
STEP_MS = 150

SECURITY_FLAGS = {
    'open': (0, 0, 0),
    'wep': (stock.NM80211ApFlags.NM_802_11_AP_FLAGS_PRIVACY, 0, 0),
    'wpa-psk': (stock.NM80211ApFlags.NM_802_11_AP_FLAGS_PRIVACY, 0x188, 0x188),
    'sae': (stock.NM80211ApFlags.NM_802_11_AP_FLAGS_PRIVACY, 0, 0x488),
    'enterprise': (stock.NM80211ApFlags.NM_802_11_AP_FLAGS_PRIVACY, 0x288, 0x288),
}

# ssid (bytes) -> {'password', 'behaviour', 'hidden', 'security', 'ap'}
NETWORKS = {}
ACTIVATIONS = {'count': 0}
ACCESS_POINTS = {'count': 0}


def load(mock, parameters):
    stock.load(mock, parameters)
    manager = dbusmock.get_object(stock.MANAGER_OBJ)
    manager.AddMethod(stock.MANAGER_IFACE, 'AddAndActivateConnection', 'a{sa{sv}}oo', 'oo',
                      'ret = self.station_add_and_activate(self, args[0], args[1], args[2])')
    manager.AddMethod(stock.MANAGER_IFACE, 'ActivateConnection', 'ooo', 'o',
                      'ret = self.station_activate(self, args[0], args[1], args[2])')
    manager.station_add_and_activate = station_add_and_activate
    manager.station_activate = station_activate


def wifi_device():
    manager = dbusmock.get_object(stock.MANAGER_OBJ)
    for path in manager.Get(stock.MANAGER_IFACE, 'Devices'):
        if dbusmock.get_object(path).Get(stock.DEVICE_IFACE, 'DeviceType') == 2:
            return path
    return None


@dbus.service.method(MOCK_IFACE, in_signature='sysssb', out_signature='s')
def AddStationNetwork(self, ssid, strength, security, password, behaviour, hidden):
    '''One network in the air. behaviour: "join", "portal", "silent" (never gets anywhere),
    "dhcp" (associates, gets no address). A hidden network has no access point of its own in
    the scan (its beacon carries no name); it joins only when asked for as hidden.'''
    raw = ssid.encode('utf-8')
    entry = {'password': str(password), 'behaviour': str(behaviour), 'hidden': bool(hidden),
             'security': str(security), 'ap': '/'}
    NETWORKS[raw] = entry
    device = wifi_device()
    flags, wpa, rsn = SECURITY_FLAGS[str(security)]
    ACCESS_POINTS['count'] += 1
    number = ACCESS_POINTS['count']
    path = stock.AddAccessPoint(self, device, 'ap%d' % number, '' if hidden else ssid,
                                '00:11:22:33:44:%02x' % number, 2, 2437, 54000,
                                dbus.Byte(int(strength)), 0)
    ap = dbusmock.get_object(path)
    ap.Set(stock.ACCESS_POINT_IFACE, 'Flags', dbus.UInt32(flags))
    ap.Set(stock.ACCESS_POINT_IFACE, 'WpaFlags', dbus.UInt32(wpa))
    ap.Set(stock.ACCESS_POINT_IFACE, 'RsnFlags', dbus.UInt32(rsn))
    entry['ap'] = path
    return path


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def RemoveStationNetwork(self, ssid):
    '''The network goes out of range: its access point leaves the scan.'''
    entry = NETWORKS.pop(ssid.encode('utf-8'), None)
    if entry is not None:
        stock.RemoveAccessPoint(self, wifi_device(), entry['ap'])


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='u')
def ActivationCount(self):
    '''How many activations NetworkManager was asked for.'''
    return ACTIVATIONS['count']


# The answers of held calls, kept so that the bus never sees them dropped.
HELD_CALLS = []


@dbus.service.method(MOCK_IFACE, in_signature='sssss', out_signature='')
def HoldCalls(self, path, interface, name, in_sig, out_sig):
    '''From now on `name` of `interface` on `path` takes every call and never answers it, while
    everything else goes on answering: NetworkManager stuck inside one of its own calls.'''
    held_names = ['arg%d' % i for i in range(len(list(dbus.Signature(in_sig))))]
    scope = {'HELD_CALLS': HELD_CALLS}
    exec('def held(%s):\n    HELD_CALLS.append((ok, err))\n'  # pylint: disable=exec-used
         % ', '.join(['self'] + held_names + ['ok', 'err']), scope)
    method = dbus.service.method(interface, out_signature=out_sig,
                                 async_callbacks=('ok', 'err'))(scope['held'])
    method.__name__ = str(name)
    method._dbus_in_signature = in_sig  # pylint: disable=protected-access
    method._dbus_args = held_names  # pylint: disable=protected-access
    dbusmock.get_object(path).methods.setdefault(interface, {})[str(name)] = (
        in_sig, out_sig, '', method)


def set_device_state(device, new, reason):
    dev = dbusmock.get_object(device)
    old = dev.Get(stock.DEVICE_IFACE, 'State')
    dev.Set(stock.DEVICE_IFACE, 'State', dbus.UInt32(new))
    dev.Set(stock.DEVICE_IFACE, 'StateReason', (dbus.UInt32(new), dbus.UInt32(reason)))
    dev.EmitSignal(stock.DEVICE_IFACE, 'StateChanged', 'uuu',
                   [dbus.UInt32(new), dbus.UInt32(old), dbus.UInt32(reason)])


def set_active_state(active, state, reason):
    if active not in mock_objects:
        return
    obj = dbusmock.get_object(active)
    obj.Set(stock.ACTIVE_CONNECTION_IFACE, 'State', dbus.UInt32(state))
    obj.EmitSignal(stock.ACTIVE_CONNECTION_IFACE, 'StateChanged', 'uu',
                   [dbus.UInt32(state), dbus.UInt32(reason)])


def secret_of(settings):
    security = settings.get('802-11-wireless-security', {})
    return str(security.get('psk', security.get('wep-key0', '')))


# The keys NetworkManager treats as secrets: never in GetSettings, only in GetSecrets.
SECRET_KEYS = {'802-11-wireless-security': {'psk', 'wep-key0', 'wep-key1', 'wep-key2', 'wep-key3',
                                            'leap-password'}}

# Update2's flags (NMSettingsUpdate2Flags) as NetworkManager checks them.
UPDATE2_TO_DISK = 0x1
UPDATE2_IN_MEMORY = 0x2
UPDATE2_IN_MEMORY_DETACHED = 0x4
UPDATE2_IN_MEMORY_ONLY = 0x8
UPDATE2_VOLATILE = 0x10
UPDATE2_BLOCK_AUTOCONNECT = 0x20
UPDATE2_NO_REAPPLY = 0x40
UPDATE2_STORAGE = (UPDATE2_TO_DISK | UPDATE2_IN_MEMORY | UPDATE2_IN_MEMORY_DETACHED
                   | UPDATE2_IN_MEMORY_ONLY)
UPDATE2_KNOWN = UPDATE2_STORAGE | UPDATE2_VOLATILE | UPDATE2_BLOCK_AUTOCONNECT | UPDATE2_NO_REAPPLY


def copy_settings(settings):
    return dbus.Dictionary({str(name): dbus.Dictionary(dict(values), signature='sv')
                            for name, values in settings.items()}, signature='sa{sv}')


def split_secrets(settings):
    '''(settings without secrets, secrets only), as NetworkManager keeps them apart.'''
    plain = dbus.Dictionary({}, signature='sa{sv}')
    secrets = dbus.Dictionary({}, signature='sa{sv}')
    for name, values in settings.items():
        keys = SECRET_KEYS.get(str(name), set())
        plain[str(name)] = dbus.Dictionary({k: v for k, v in values.items() if str(k) not in keys},
                                           signature='sv')
        hidden = {k: v for k, v in values.items() if str(k) in keys}
        if hidden:
            secrets[str(name)] = dbus.Dictionary(hidden, signature='sv')
    return plain, secrets


def invalid_arguments(message):
    return dbus.exceptions.DBusException(
        message, name='org.freedesktop.NetworkManager.Settings.Connection.InvalidArguments')


def add_connection(settings):
    '''A saved connection, as the stock Settings.AddConnection makes it, without its
    autoconnect (which the stock one would activate at once).'''
    quiet = dbus.Dictionary({k: dbus.Dictionary(v, signature='sv') for k, v in settings.items()},
                            signature='sa{sv}')
    quiet['connection'] = dbus.Dictionary(
        {k: v for k, v in settings['connection'].items() if k != 'autoconnect'}, signature='sv')
    path = stock.SettingsAddConnection(dbusmock.get_object(stock.SETTINGS_OBJ), quiet)
    conn = dbusmock.get_object(path)
    # The profile as NetworkManager keeps it: what was given, with the uuid it was given.
    settings = copy_settings(settings)
    settings['connection']['uuid'] = quiet['connection']['uuid']
    conn.settings = copy_settings(settings)
    # What the profile's file on disk holds (NetworkManager's keyfile, secrets included).
    conn.disk = copy_settings(settings)
    conn.ConnectionUpdate = station_update
    conn.ConnectionGetSettings = station_get_settings
    conn.ConnectionGetSecrets = station_get_secrets
    conn.AddMethod(stock.CSETTINGS_IFACE, 'Update2', 'a{sa{sv}}ua{sv}', 'a{sv}',
                   'ret = self.station_update2(self, args[0], args[1], args[2])')
    conn.AddMethod(stock.CSETTINGS_IFACE, 'Save', '', '', 'self.station_save(self)')
    conn.station_update2 = station_update2
    conn.station_save = station_save
    return path


def station_get_settings(conn):
    '''GetSettings: every setting, never a secret.'''
    return split_secrets(conn.settings)[0]


def station_get_secrets(conn, setting):
    '''GetSecrets of one setting: {setting: {secret keys}}, empty when it holds none; an
    error for a setting the connection does not have.'''
    if str(setting) not in conn.settings:
        raise dbus.exceptions.DBusException(
            'Connection has no setting %s' % setting,
            name='org.freedesktop.NetworkManager.Settings.Connection.SettingNotFound')
    secrets = split_secrets(conn.settings)[1]
    return dbus.Dictionary({str(setting): secrets.get(str(setting), dbus.Dictionary({}, signature='sv'))},
                           signature='sa{sv}')


def replace_settings(conn, settings):
    '''What Update and Update2 do to the settings: the new ones replace every setting; when
    they carry no secret at all, the connection's present secrets are kept.'''
    new = copy_settings(settings)
    if not split_secrets(new)[1]:
        for name, values in split_secrets(conn.settings)[1].items():
            if name in new:
                new[name].update(values)
    conn.settings = new


def station_update(conn, settings):
    '''Update: replaces the whole profile and writes it to disk.'''
    replace_settings(conn, settings)
    conn.disk = copy_settings(conn.settings)
    conn.Set(stock.CSETTINGS_IFACE, 'Unsaved', False)
    conn.EmitSignal(stock.CSETTINGS_IFACE, 'Updated', '', [])


def station_update2(conn, settings, flags, args):
    '''Update2: the settings (none: unchanged) go where the flags say: to-disk writes the
    file, in-memory keeps them in memory over a file left untouched; no storage flag keeps the
    profile where it is. Unknown flags, or two storage flags, are refused.'''
    flags = int(flags)
    if flags & ~UPDATE2_KNOWN:
        raise invalid_arguments('Unknown flags 0x%x' % flags)
    storage = flags & UPDATE2_STORAGE
    if storage & (storage - 1):
        raise invalid_arguments('Conflicting storage flags 0x%x' % flags)
    for key in args:
        if str(key) not in ('plugin', 'version-id'):
            raise invalid_arguments('Unknown argument %s' % key)
    if settings:
        replace_settings(conn, settings)
    unsaved = bool(conn.Get(stock.CSETTINGS_IFACE, 'Unsaved'))
    if storage == UPDATE2_TO_DISK or (storage == 0 and not unsaved):
        conn.disk = copy_settings(conn.settings)
        unsaved = False
    elif storage == UPDATE2_IN_MEMORY_ONLY:
        conn.disk = None
        unsaved = True
    elif storage:
        unsaved = True
    conn.Set(stock.CSETTINGS_IFACE, 'Unsaved', dbus.Boolean(unsaved))
    conn.EmitSignal(stock.CSETTINGS_IFACE, 'Updated', '', [])
    return dbus.Dictionary({}, signature='sv')


def station_save(conn):
    '''Save: what is in memory is written to disk.'''
    conn.disk = copy_settings(conn.settings)
    conn.Set(stock.CSETTINGS_IFACE, 'Unsaved', dbus.Boolean(False))
    conn.EmitSignal(stock.CSETTINGS_IFACE, 'Updated', '', [])


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='a{sa{sv}}')
def StoredSettings(self, path):
    '''What the profile's file on disk holds, secrets included; empty when it has no file.'''
    disk = dbusmock.get_object(path).disk
    return disk if disk is not None else dbus.Dictionary({}, signature='sa{sv}')


def station_add_and_activate(manager, settings, device, _specific):
    connection = add_connection(settings)
    return (dbus.ObjectPath(connection), station_activate(manager, connection, device, '/'))


def station_activate(manager, connection, device, _specific):
    ACTIVATIONS['count'] += 1
    if str(device) == '/':
        device = wifi_device()
    conn = dbusmock.get_object(connection)
    settings = conn.settings
    ssid = bytes(settings['802-11-wireless']['ssid'])
    asked_hidden = bool(settings['802-11-wireless'].get('hidden', False))

    index = 0
    while '/org/freedesktop/NetworkManager/ActiveConnection/%d' % index in mock_objects:
        index += 1
    active = '/org/freedesktop/NetworkManager/ActiveConnection/%d' % index
    manager.AddObject(active, stock.ACTIVE_CONNECTION_IFACE, {
        'Devices': dbus.Array([dbus.ObjectPath(device)], signature='o'),
        'Connection': dbus.ObjectPath(connection),
        'SpecificObject': dbus.ObjectPath('/'),
        'Id': settings['connection']['id'],
        'Uuid': settings['connection'].get('uuid', ''),
        'Type': '802-11-wireless',
        'State': dbus.UInt32(stock.NMActiveConnectionState.NM_ACTIVE_CONNECTION_STATE_ACTIVATING),
        'Default': False, 'Default6': False, 'Vpn': False,
        'Master': dbus.ObjectPath('/'),
    }, [])
    manager.object_manager_emit_added(active)

    entry = NETWORKS.get(ssid)
    if entry is None or (entry['hidden'] and not asked_hidden):
        plan = [(stock.DeviceState.PREPARE, REASON_NONE), (stock.DeviceState.CONFIG, REASON_NONE),
                ('fail', REASON_SSID_NOT_FOUND)]
    elif entry['behaviour'] == 'silent':
        plan = [(stock.DeviceState.PREPARE, REASON_NONE), (stock.DeviceState.CONFIG, REASON_NONE)]
    elif entry['security'] != 'open' and secret_of(settings) != entry['password']:
        plan = [(stock.DeviceState.PREPARE, REASON_NONE), (stock.DeviceState.CONFIG, REASON_NONE),
                (stock.DeviceState.NEED_AUTH, REASON_NONE), ('fail', REASON_NO_SECRETS)]
    elif entry['behaviour'] == 'dhcp':
        plan = [(stock.DeviceState.PREPARE, REASON_NONE), (stock.DeviceState.CONFIG, REASON_NONE),
                (stock.DeviceState.IP_CONFIG, REASON_NONE), ('fail', REASON_DHCP_FAILED)]
    else:
        plan = [(stock.DeviceState.PREPARE, REASON_NONE), (stock.DeviceState.CONFIG, REASON_NONE),
                (stock.DeviceState.IP_CONFIG, REASON_NONE), ('up', REASON_NONE)]

    def step(remaining):
        if active not in mock_objects:
            return False
        state, reason = remaining[0]
        if state == 'fail':
            set_device_state(device, stock.DeviceState.FAILED, reason)
            set_active_state(active, stock.NMActiveConnectionState.NM_ACTIVE_CONNECTION_STATE_DEACTIVATED,
                             ACTIVE_REASON_NO_SECRETS if reason == REASON_NO_SECRETS
                             else ACTIVE_REASON_DEVICE_DISCONNECTED)
            set_device_state(device, stock.DeviceState.DISCONNECTED, reason)
            manager.object_manager_emit_removed(active)
            manager.RemoveObject(active)
        elif state == 'up':
            portal = entry['behaviour'] == 'portal'
            manager.SetProperty(stock.MANAGER_OBJ, stock.MANAGER_IFACE, 'Connectivity',
                                dbus.UInt32(stock.NMConnectivityState.NM_CONNECTIVITY_PORTAL if portal
                                            else stock.NMConnectivityState.NM_CONNECTIVITY_FULL,
                                            variant_level=1))
            dbusmock.get_object(active).Set(stock.ACTIVE_CONNECTION_IFACE, 'SpecificObject',
                                            dbus.ObjectPath(entry['ap']))
            dev = dbusmock.get_object(device)
            dev.Set(stock.DEVICE_IFACE, 'ActiveConnection', dbus.ObjectPath(active))
            if 'ActiveAccessPoint' in dev.props[stock.WIRELESS_DEVICE_IFACE]:
                dev.Set(stock.WIRELESS_DEVICE_IFACE, 'ActiveAccessPoint', dbus.ObjectPath(entry['ap']))
            else:
                dev.AddProperty(stock.WIRELESS_DEVICE_IFACE, 'ActiveAccessPoint',
                                dbus.ObjectPath(entry['ap']))
            set_device_state(device, stock.DeviceState.ACTIVATED, REASON_NONE)
            set_active_state(active, stock.NMActiveConnectionState.NM_ACTIVE_CONNECTION_STATE_ACTIVATED,
                             REASON_NONE)
        else:
            set_device_state(device, state, reason)
        if len(remaining) > 1:
            GLib.timeout_add(STEP_MS, step, remaining[1:])
        return False

    GLib.timeout_add(STEP_MS, step, plan)
    return dbus.ObjectPath(active)
