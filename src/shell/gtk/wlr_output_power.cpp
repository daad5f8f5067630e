#include "shell/gtk/wlr_output_power.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>

#include "wlr-output-power-management-unstable-v1-client-protocol.h"
#endif

namespace nimbra::shell::gtk {

#ifdef GDK_WINDOWING_WAYLAND

namespace {

// One output's power control, made for one of GDK's monitors (its wl_output).
struct Output {
  GdkMonitor* monitor = nullptr;  // held
  zwlr_output_power_v1* power = nullptr;
  std::optional<bool> on;
  bool failed = false;

  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  Output(GdkMonitor* m, zwlr_output_power_v1* p)
      : monitor(GDK_MONITOR(g_object_ref(m))), power(p) {}
  ~Output() {
    if (power != nullptr) zwlr_output_power_v1_destroy(power);
    g_object_unref(monitor);
  }
};

void on_mode(void* data, zwlr_output_power_v1*, uint32_t mode) {
  static_cast<Output*>(data)->on = mode != ZWLR_OUTPUT_POWER_V1_MODE_OFF;
}

void on_failed(void* data, zwlr_output_power_v1*) {
  static_cast<Output*>(data)->failed = true;
}

constexpr zwlr_output_power_v1_listener kOutputListener{.mode = on_mode, .failed = on_failed};

}  // namespace

struct WlrOutputPower::State {
  wl_display* display = nullptr;
  GdkDisplay* gdk_display = nullptr;
  wl_event_queue* queue = nullptr;
  wl_registry* registry = nullptr;
  zwlr_output_power_manager_v1* manager = nullptr;
  std::vector<std::unique_ptr<Output>> outputs;

  ~State() {
    outputs.clear();
    if (manager != nullptr) zwlr_output_power_manager_v1_destroy(manager);
    if (registry != nullptr) wl_registry_destroy(registry);
    if (queue != nullptr) {
      // Answers still on the wire land in a queue that is gone: take them first.
      wl_display_roundtrip_queue(display, queue);
      wl_event_queue_destroy(queue);
    }
  }

  static void global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                     uint32_t) {
    auto* self = static_cast<State*>(data);
    if (self->manager == nullptr &&
        std::strcmp(interface, zwlr_output_power_manager_v1_interface.name) == 0) {
      self->manager = static_cast<zwlr_output_power_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_output_power_manager_v1_interface, 1));
    }
  }

  static void global_remove(void*, wl_registry*, uint32_t) {}

  // The controls follow GDK's monitors: one for each monitor that has none or whose control
  // failed (an output that came back, power another client has let go), none for a monitor
  // that is gone.
  void follow_monitors() {
    std::vector<GdkMonitor*> monitors;
    for (int i = 0; i < gdk_display_get_n_monitors(gdk_display); ++i) {
      monitors.push_back(gdk_display_get_monitor(gdk_display, i));
    }
    std::erase_if(outputs, [&](const std::unique_ptr<Output>& output) {
      return output->failed ||
             std::find(monitors.begin(), monitors.end(), output->monitor) == monitors.end();
    });
    for (GdkMonitor* monitor : monitors) {
      const bool known = std::any_of(outputs.begin(), outputs.end(), [&](const auto& output) {
        return output->monitor == monitor;
      });
      wl_output* wl = gdk_wayland_monitor_get_wl_output(monitor);
      if (known || wl == nullptr) continue;
      auto output = std::make_unique<Output>(
          monitor, zwlr_output_power_manager_v1_get_output_power(manager, wl));
      zwlr_output_power_v1_add_listener(output->power, &kOutputListener, output.get());
      outputs.push_back(std::move(output));
    }
  }
};

namespace {
constexpr wl_registry_listener kRegistryListener{
    .global = WlrOutputPower::State::global, .global_remove = WlrOutputPower::State::global_remove};
}  // namespace

std::unique_ptr<WlrOutputPower> WlrOutputPower::connect(GdkDisplay* display) {
  if (!GDK_IS_WAYLAND_DISPLAY(display)) return nullptr;
  auto state = std::make_unique<State>();
  state->gdk_display = display;
  state->display = gdk_wayland_display_get_wl_display(display);
  state->queue = wl_display_create_queue(state->display);
  // The registry is made on our queue through a wrapper, so that no event of it can reach
  // GDK's queue before the queue is set.
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(state->display));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), state->queue);
  state->registry = wl_display_get_registry(wrapper);
  wl_proxy_wrapper_destroy(wrapper);
  wl_registry_add_listener(state->registry, &kRegistryListener, state.get());
  if (wl_display_roundtrip_queue(state->display, state->queue) < 0 || state->manager == nullptr) {
    return nullptr;
  }
  state->follow_monitors();
  wl_display_roundtrip_queue(state->display, state->queue);
  return std::unique_ptr<WlrOutputPower>(new WlrOutputPower(std::move(state)));
}

bool WlrOutputPower::set_on(bool on) {
  State& state = *state_;
  state.follow_monitors();
  for (const auto& output : state.outputs) {
    zwlr_output_power_v1_set_mode(
        output->power, on ? ZWLR_OUTPUT_POWER_V1_MODE_ON : ZWLR_OUTPUT_POWER_V1_MODE_OFF);
  }
  if (wl_display_roundtrip_queue(state.display, state.queue) < 0) return false;
  // Switched only where the compositor says so: wlroots tells the new mode as the output's
  // change is committed, before the round trip's answer. A compositor that could not commit
  // it (wlroots 0.15 cannot switch off a headless or nested output) may say nothing at all.
  return !state.outputs.empty() &&
         std::all_of(state.outputs.begin(), state.outputs.end(),
                     [on](const auto& output) { return !output->failed && output->on == on; });
}

std::optional<bool> WlrOutputPower::on() {
  State& state = *state_;
  wl_display_roundtrip_queue(state.display, state.queue);
  std::optional<bool> any_on;
  for (const auto& output : state.outputs) {
    if (output->failed || !output->on) continue;
    any_on = any_on.value_or(false) || *output->on;
  }
  return any_on;
}

#else

struct WlrOutputPower::State {};

std::unique_ptr<WlrOutputPower> WlrOutputPower::connect(GdkDisplay*) {
  return nullptr;
}

bool WlrOutputPower::set_on(bool) {
  return false;
}

std::optional<bool> WlrOutputPower::on() {
  return std::nullopt;
}

#endif

WlrOutputPower::WlrOutputPower(std::unique_ptr<State> state) : state_(std::move(state)) {}

WlrOutputPower::~WlrOutputPower() = default;

}  // namespace nimbra::shell::gtk
