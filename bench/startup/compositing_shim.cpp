// Preloaded into the console (LD_PRELOAD) to measure it in WebKit's compositing mode without a
// second build: whatever policy the console asks for, WebKit is given ALWAYS. Only run.sh
// uses it; WEBKIT_FORCE_COMPOSITING_MODE cannot do this, as WebKit lets NEVER win over it.
#include <dlfcn.h>
#include <webkit2/webkit2.h>

extern "C" void webkit_settings_set_hardware_acceleration_policy(
    WebKitSettings* settings, WebKitHardwareAccelerationPolicy /*asked*/) {
  using Setter = void (*)(WebKitSettings*, WebKitHardwareAccelerationPolicy);
  static const auto real = reinterpret_cast<Setter>(
      dlsym(RTLD_NEXT, "webkit_settings_set_hardware_acceleration_policy"));
  if (real != nullptr) real(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
}
