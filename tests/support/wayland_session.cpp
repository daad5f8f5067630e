/*
 * Starts a compositor as a child process in a fresh folder under /tmp, finds its socket by polling
 * that folder, and lets a test look at the result through grim or click through a Wayland
 * connection of its own. The constructor runs these steps in order; one that fails leaves ready_
 * false and its reason in problem_. environment() serves twice: first as the base of the
 * compositor's own variables, later, with the socket names found, for the tools. Teardown runs
 * backwards: pointer, compositor, folder.
 */
#include "support/wayland_session.h"

#include <linux/input-event-codes.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace nimbra::testing {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(20);

// The headless backend of wlroots on the CPU, without input devices to look for.
Environment wlroots_headless(int outputs) {
  return {{"WLR_BACKENDS", "headless"},
          {"WLR_RENDERER", "pixman"},
          {"WLR_LIBINPUT_NO_DEVICES", "1"},
          {"WLR_HEADLESS_OUTPUTS", std::to_string(outputs)}};
}

// The size of a headless output of wlroots.
constexpr int kHeadlessWidth = 1280;
constexpr int kHeadlessHeight = 720;

}  // namespace

// A client of the compositor that owns a virtual pointer on its seat.
class VirtualPointer {
 public:
  // Two round trips make this synchronous: the first lets global() bind the manager and the seat,
  // the second brings back a protocol error if the compositor refused the pointer. An early return
  // leaves ready_ false.
  explicit VirtualPointer(const std::filesystem::path& socket)
      : display_(wl_display_connect(socket.c_str())) {
    if (display_ == nullptr) return;
    registry_ = wl_display_get_registry(display_);
    // Static because libwayland keeps the pointer to the listener and does not copy it.
    static constexpr wl_registry_listener listener{
        .global = &VirtualPointer::global, .global_remove = [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry_, &listener, this);
    if (wl_display_roundtrip(display_) < 0 || manager_ == nullptr || seat_ == nullptr) return;
    pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager_, seat_);
    ready_ = wl_display_roundtrip(display_) >= 0;
  }
  VirtualPointer(const VirtualPointer&) = delete;
  VirtualPointer& operator=(const VirtualPointer&) = delete;
  // Proxies go before the connection they belong to. Each may be null, as the constructor can
  // return early.
  ~VirtualPointer() {
    if (pointer_ != nullptr) zwlr_virtual_pointer_v1_destroy(pointer_);
    if (manager_ != nullptr) zwlr_virtual_pointer_manager_v1_destroy(manager_);
    if (seat_ != nullptr) wl_seat_destroy(seat_);
    if (registry_ != nullptr) wl_registry_destroy(registry_);
    if (display_ != nullptr) wl_display_disconnect(display_);
  }

  [[nodiscard]] bool ready() const noexcept { return ready_; }

  bool click(int x, int y) {
    if (!ready_) return false;
    // The position is a fraction of the given extent: x 320 of 1280 is a quarter of the way
    // across. Motion has a frame of its own, so the pointer is already there when the button goes
    // down. Negative values would wrap in the cast to unsigned.
    zwlr_virtual_pointer_v1_motion_absolute(pointer_, now(), static_cast<uint32_t>(x),
                                            static_cast<uint32_t>(y), kHeadlessWidth,
                                            kHeadlessHeight);
    zwlr_virtual_pointer_v1_frame(pointer_);
    zwlr_virtual_pointer_v1_button(pointer_, now(), BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
    zwlr_virtual_pointer_v1_frame(pointer_);
    zwlr_virtual_pointer_v1_button(pointer_, now(), BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(pointer_);
    return wl_display_roundtrip(display_) >= 0;
  }

 private:
  static void global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                     uint32_t) {
    auto* self = static_cast<VirtualPointer*>(data);
    const std::string_view offered = interface;
    // Takes the first of each kind and binds it at version 1, so only requests of that version may
    // be used on them.
    if (offered == zwlr_virtual_pointer_manager_v1_interface.name && self->manager_ == nullptr) {
      self->manager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
    } else if (offered == wl_seat_interface.name && self->seat_ == nullptr) {
      self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    }
  }

  static uint32_t now() {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }

  wl_display* display_;
  wl_registry* registry_ = nullptr;
  zwlr_virtual_pointer_manager_v1* manager_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_virtual_pointer_v1* pointer_ = nullptr;
  bool ready_ = false;
};

// screenshot() and pixel() run grim, which is asked for with cage and sway only; for weston this
// check says nothing about those two.
std::optional<std::string> WaylandSession::missing_tool(Compositor compositor) {
  std::vector<std::string> tools{"setpriv"};
  switch (compositor) {
    case Compositor::cage:
      tools.insert(tools.end(), {"cage", "grim"});
      break;
    case Compositor::sway:
      tools.insert(tools.end(), {"sway", "swaymsg", "grim"});
      break;
    case Compositor::weston:
      // Its output is an X window: the X session's own tools look at it.
      tools.emplace_back("weston");
      break;
  }
  return first_missing_tool(tools);
}

WaylandSession::WaylandSession(WaylandSessionOptions options) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a string
  // literal.
  char folder[] = "/tmp/nimbra-wayland-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    problem_ = "cannot make a runtime folder";
    return;
  }
  runtime_ = folder;
  // cage will not run as root; nobody may, in a runtime folder of its own (0700, as
  // XDG_RUNTIME_DIR must be). The test, as root, still reaches the socket.
  auto prefix = as_nobody(runtime_);
  if (!prefix) {
    problem_ = "cannot hand the runtime folder to nobody";
    return;
  }
  std::vector<std::string> argv = std::move(*prefix);
  Environment env = environment();
  env["WAYLAND_DISPLAY"] = std::nullopt;
  env["GDK_BACKEND"] = "wayland";
  switch (options.compositor) {
    case Compositor::cage:
      env["GDK_BACKEND"] = options.gdk_backend;
      for (auto& [name, value] : wlroots_headless(options.outputs)) env[name] = value;
      if (!options.x_display.empty()) {
        // Comes after the loop above so that x11 replaces the headless backend it has just set.
        env["WLR_BACKENDS"] = "x11";
        env["WLR_X11_OUTPUTS"] = "1";
        env["DISPLAY"] = options.x_display;
        env["XAUTHORITY"] = std::nullopt;
      }
      argv.insert(argv.end(), {"cage", "-d"});
      argv.insert(argv.end(), options.compositor_arguments.begin(),
                  options.compositor_arguments.end());
      // Ends cage's options, so that a dash argument of the application is not taken for one of
      // cage's; compositor_arguments therefore go before it.
      argv.emplace_back("--");
      argv.insert(argv.end(), options.application.begin(), options.application.end());
      break;
    case Compositor::sway: {
      for (auto& [name, value] : wlroots_headless(options.outputs)) env[name] = value;
      // No bar, no Xwayland, no wallpaper program: the window alone.
      const auto config = runtime_ / "sway.config";
      // The temporary stream closes at the end of this statement, so the file is complete before
      // sway starts.
      std::ofstream{config} << "xwayland disable\ndefault_border none\n";
      argv.insert(argv.end(), {"sway", "--config", config.string()});
      break;
    }
    case Compositor::weston:
      // Fullscreen on the X screen (the window manager gives it the whole screen), never idle
      // (a station's screen does not blank), no Xwayland.
      env["DISPLAY"] = options.x_display;
      env["XAUTHORITY"] = std::nullopt;
      argv.insert(argv.end(), {"weston", "--backend=x11-backend.so", "--shell=kiosk-shell.so",
                               "--fullscreen", "--width=" + std::to_string(options.x_width),
                               "--height=" + std::to_string(options.x_height), "--idle-time=0"});
      break;
  }
  compositor_ = std::make_unique<ChildProcess>(argv, ChildOptions{.environment = env});
  // The compositor names its socket itself (wayland-0, wayland-1 ...); it is the only one here.
  ready_ = poll_until(
      [&] {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(runtime_, ignored)) {
          const std::string name = entry.path().filename().string();
          // The socket check leaves out the lock file beside it: wayland-0.lock has the prefix too
          // but is a regular file.
          if (name.starts_with("wayland-") && entry.is_socket(ignored)) socket_ = name;
          // sway's own control socket, for swaymsg.
          if (name.starts_with("sway-ipc.") && entry.is_socket(ignored)) control_ = entry.path();
        }
        const bool complete =
            !socket_.empty() && (options.compositor != Compositor::sway || !control_.empty());
        return complete || !compositor_->running();
      },
      kStartLimit);
  // The poll also ends with true when the compositor has exited, which saves the full wait; only a
  // running one counts as ready.
  ready_ = ready_ && compositor_->running();
  if (!ready_) {
    problem_ = "the compositor did not come up: " + compositor_->standard_error();
    return;
  }
  if (options.pointer) {
    // wl_display_connect takes an absolute path as it is, so the test's own XDG_RUNTIME_DIR plays
    // no part.
    pointer_ = std::make_unique<VirtualPointer>(runtime_ / socket_);
    if (!pointer_->ready()) {
      ready_ = false;
      problem_ = "the compositor made no virtual pointer";
    }
  }
}

// Defined here, where VirtualPointer is a complete type, as its unique_ptr needs for deletion.
// compositor_ is null when the constructor gave up before starting it, and runtime_ is empty when
// no folder was made.
WaylandSession::~WaylandSession() {
  pointer_.reset();
  if (compositor_) compositor_->stop();
  std::error_code ignored;
  if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ignored);
}

Environment WaylandSession::environment() const {
  Environment env{{"XDG_RUNTIME_DIR", runtime_.string()},
                  {"WAYLAND_DISPLAY", socket_},
                  {"GDK_BACKEND", "wayland"},
                  {"DISPLAY", std::nullopt},
                  {"NO_AT_BRIDGE", "1"}};
  if (!control_.empty()) env["SWAYSOCK"] = control_.string();
  return env;
}

ToolResult WaylandSession::tool(std::vector<std::string> argv) const {
  return run_tool(std::move(argv), environment());
}

bool WaylandSession::screenshot(const std::filesystem::path& file) const {
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  return tool({"grim", file.string()}).status == 0;
}

std::string WaylandSession::pixel(int x, int y) const {
  // One pixel as a binary PPM: "P6\n1 1\n255\n" and three bytes.
  const ToolResult result =
      tool({"grim", "-g", std::to_string(x) + "," + std::to_string(y) + " 1x1", "-t", "ppm", "-"});
  // Reading from the end makes the header's length irrelevant: for one pixel it is 11 bytes of 14,
  // and the colour is the last three.
  if (result.status != 0 || result.out.size() < 3) return {};
  const std::string rgb = result.out.substr(result.out.size() - 3);
  char colour[8];
  // Without the casts a byte of 255 could be a char of -1 and print as ffffffff. Bytes 255, 128, 0
  // give "#ff8000", which with the final NUL fills the 8 chars exactly.
  std::snprintf(colour, sizeof colour, "#%02x%02x%02x", static_cast<unsigned char>(rgb[0]),
                static_cast<unsigned char>(rgb[1]), static_cast<unsigned char>(rgb[2]));
  return colour;
}

bool WaylandSession::click(int x, int y) {
  return pointer_ != nullptr && pointer_->click(x, y);
}

}  // namespace nimbra::testing
