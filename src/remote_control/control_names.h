// Where the console's control interface lives on the system bus, for the console and its tool
// (and the package's bus policy, packaging/dbus/, which names the same).
#pragma once

#include <string_view>

namespace nimbra::remote_control {

inline constexpr const char* BUS_NAME = "com.local.NimbraDeviceConsole";
inline constexpr const char* OBJECT_PATH = "/com/local/NimbraDeviceConsole";
inline constexpr const char* INTERFACE = "com.local.NimbraDeviceConsole.Control1";
// A refusal of the caller, and a control the console could not carry out.
inline constexpr const char* ERROR_ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr const char* ERROR_FAILED = "com.local.NimbraDeviceConsole.Error.Failed";

inline constexpr std::string_view INTROSPECTION =
    "<node>"
    " <interface name='com.local.NimbraDeviceConsole.Control1'>"
    "  <method name='Status'><arg type='s' name='status' direction='out'/></method>"
    "  <method name='Reload'/>"
    "  <method name='Home'/>"
    "  <method name='Screenshot'><arg type='ay' name='png' direction='out'/></method>"
    "  <method name='SetInspector'>"
    "   <arg type='b' name='on' direction='in'/>"
    "   <arg type='s' name='address' direction='out'/>"
    "  </method>"
    "  <method name='SetScreen'>"
    "   <arg type='b' name='on' direction='in'/>"
    "   <arg type='s' name='state' direction='out'/>"
    "  </method>"
    " </interface>"
    "</node>";

}  // namespace nimbra::remote_control
