/*
 * Runs an X screen of its own for a test, an Xvfb server with openbox as its window manager, and
 * reads or drives it by running command-line tools against that display. The constructor learns
 * the display number from the server, starts openbox on it and polls until a window manager
 * answers; only then is ready_ true, otherwise problem_ says why. The calls that look or act go
 * through tool(), whose environment is built from display_, so they need a ready screen. Apart
 * from wait_for_window they look or act once, and waiting for a result is left to the caller with
 * poll_until.
 */
#include "x_screen.h"

#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

namespace nimbra::e2e {
namespace {

// An empty entry in PATH leaves the bare tool name, which is looked up in the current directory,
// as a shell does.
bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs{path != nullptr ? path : ""};
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (::access((std::filesystem::path{dir} / tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Reads the number after "label:", so "Width: 1080" gives 1080, and -1 when the label is absent.
// The label goes into the regex unescaped, so it must hold no special characters.
int field(const std::string& text, const std::string& label) {
  std::smatch m;
  return std::regex_search(text, m, std::regex{label + R"(:\s*(-?\d+))"}) ? std::stoi(m[1]) : -1;
}

}  // namespace

// The condition is asked before the clock, so a limit of zero still asks once, and what came true
// during the last sleep still counts.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::filesystem::path artifact(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(NIMBRA_SOURCE_DIR) / "artifacts" / "e2e";
  // A folder that could not be made is not reported here; writing the file into it fails instead.
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return dir / name;
}

std::string describe(const WindowView& view) {
  std::ostringstream text;
  text << view.geometry.width << "x" << view.geometry.height << "+" << view.geometry.x << "+"
       << view.geometry.y << (view.fullscreen ? ", fullscreen" : ", not fullscreen")
       << (view.above ? ", above" : ", not above")
       << (view.undecorated ? ", undecorated" : ", decorated");
  return text.str();
}

std::optional<std::string> XScreen::missing_tool() {
  for (const char* tool : {"Xvfb", "openbox", "xdpyinfo", "xprop", "xwininfo", "wmctrl", "xdotool",
                           "import", "convert", "node"}) {
    if (!on_path(tool)) return std::string{tool};
  }
  return std::nullopt;
}

XScreen::XScreen(int width, int height) : width_(width), height_(height) {
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // With -displayfd the server picks a free display number itself and writes it to descriptor 1
  // once it accepts connections, so the line read below is both the number and the sign that it is
  // up.
  server_ =
      std::make_unique<PipedChild>(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen",
                                                            "0", screen, "-nolisten", "tcp"},
                                   ChildOptions{{}, false, true});
  const auto number = server_->read_line(std::chrono::seconds(30));
  if (!number || number->empty()) {
    problem_ = "Xvfb announced no display: " + server_->standard_error();
    return;
  }
  // Must be set before openbox starts, since environment() reads it.
  display_ = ":" + *number;
  window_manager_ = std::make_unique<PipedChild>(
      std::vector<std::string>{"openbox", "--sm-disable"}, ChildOptions{environment()});
  // wmctrl -m fails until a window manager has announced itself on the display.
  ready_ = poll_until([&] { return tool({"wmctrl", "-m"}).status == 0; }, std::chrono::seconds(30));
  if (!ready_) {
    problem_ = "openbox did not come up on " + display_ + ": " + window_manager_->standard_error() +
               server_->standard_error();
  }
}

// The window manager goes first, while its server still runs; it is null when the server announced
// no display.
XScreen::~XScreen() {
  if (window_manager_) window_manager_->stop();
  if (server_) server_->stop();
}

Environment XScreen::environment() const {
  // Without a session bus the accessibility bridge writes a warning to standard error, which
  // the tests hold to what the program itself writes.
  return {{"DISPLAY", display_},
          {"GDK_BACKEND", "x11"},
          {"NO_AT_BRIDGE", "1"},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"XAUTHORITY", std::nullopt}};
}

ToolResult XScreen::tool(std::vector<std::string> argv) const {
  return run_tool(std::move(argv), environment());
}

// Takes the first visible window listed and turns xdotool's decimal id into hex: 4194307 becomes
// 0x400003. The poll's own result is not needed, as xid stays empty when time runs out.
std::optional<std::string> XScreen::wait_for_window(int pid) const {
  std::optional<std::string> xid;
  poll_until([&] {
    const ToolResult found =
        tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
    std::istringstream lines(found.out);
    std::string first;
    if (found.status != 0 || !std::getline(lines, first) || first.empty()) return false;
    std::ostringstream hex;
    hex << "0x" << std::hex << std::stoul(first);
    xid = hex.str();
    return true;
  });
  return xid;
}

// Output without the expected labels, as for a window already gone, gives -1 for each geometry
// field and false for each flag.
WindowView XScreen::window_view(const std::string& xid) const {
  WindowView view;
  const std::string info = tool({"xwininfo", "-id", xid}).out;
  view.geometry = {field(info, "Absolute upper-left X"), field(info, "Absolute upper-left Y"),
                   field(info, "Width"), field(info, "Height")};
  const std::string props = tool({"xprop", "-id", xid, "_NET_WM_STATE", "_MOTIF_WM_HINTS"}).out;
  view.fullscreen = props.find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
  view.above = props.find("_NET_WM_STATE_ABOVE") != std::string::npos;
  std::smatch m;
  // flags, functions, decorations: the decorations flag (2) set and no decorations.
  if (std::regex_search(
          props, m,
          std::regex{R"(_MOTIF_WM_HINTS\) = (0x[0-9a-f]+), 0x[0-9a-f]+, (0x[0-9a-f]+))"})) {
    // "0x2, 0x0, 0x0" is undecorated; "0x1, 0x0, 0x0" is not, because its flags do not say that
    // the decorations field counts.
    view.undecorated =
        (std::stoul(m[1], nullptr, 16) & 2U) != 0 && std::stoul(m[2], nullptr, 16) == 0;
  }
  return view;
}

bool XScreen::click(int x, int y) const {
  // No --sync: it waits for the pointer to move, for ever when it is already there.
  return tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"})
             .status == 0;
}

// True means the keys were sent, not that a program has handled them.
bool XScreen::key(const std::string& keys) const {
  return tool({"xdotool", "key", keys}).status == 0;
}

bool XScreen::screenshot(const std::filesystem::path& file) const {
  return tool({"import", "-window", "root", file.string()}).status == 0;
}

// Gives "#rrggbb" in lower case, or an empty string when the tool fails or prints no colour. Depth
// 8 keeps two hex digits a channel; with four, the first six digits would not be the colour.
std::string XScreen::pixel(int x, int y) const {
  const ToolResult result = tool({"import", "-window", "root", "-crop",
                                  "1x1+" + std::to_string(x) + "+" + std::to_string(y), "+repage",
                                  "-depth", "8", "txt:-"});
  std::smatch m;
  if (result.status != 0 || !std::regex_search(result.out, m, std::regex{R"(#([0-9A-Fa-f]{6}))"})) {
    return {};
  }
  std::string colour = "#" + m[1].str();
  for (char& c : colour) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return colour;
}

}  // namespace nimbra::e2e
