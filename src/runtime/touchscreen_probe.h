// Whether udev knows a touchscreen among the input devices.
#pragma once

#include <chrono>
#include <string>

#include "runtime/probe_result.h"

namespace nimbra::runtime {

struct TouchscreenScan {
  std::string device_directory = "/dev/input";
  std::string tool = "udevadm";  // looked up on PATH
  // A hung udevadm must not freeze the kiosk's UI thread: past this, the run is killed
  // and the device counts as no touchscreen.
  std::chrono::milliseconds run_limit{3000};
};

// Never fails: every problem ends as "no touchscreen found".
[[nodiscard]] WebAppProbe probe_touchscreen(bool touch_required, const TouchscreenScan& scan = {});

}  // namespace nimbra::runtime
