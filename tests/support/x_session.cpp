#include "support/x_session.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace nimbra::testing {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(15);
constexpr int kStartAttempts = 3;

// Test displays are like a station's X server: the socket file /tmp/.X11-unix/X<n> is the
// server's own for its whole life. That file is the one way into the display from a process in
// a network namespace of its own, such as a sandboxed WebKit web process (the abstract socket
// beside it is per network namespace). A server given its number takes X's lock file
// (/tmp/.X<n>-lock), which all such servers respect in any network namespace. With -displayfd
// it would take none: it picks the first number whose abstract socket is free in its own
// network namespace, which in a fresh one (a parallel run under `unshare -n`) is one another
// namespace's server holds, and unlinks and re-binds that server's socket file. The numbers
// start above those such a server picks first.
constexpr int kFirstDisplay = 20;
constexpr int kDisplayNumbers = 200;

// The display's lock file names `pid`: the server has the number, and the socket file it
// binds next is its own (not another's, still there from before).
bool holds_lock(int number, pid_t pid) {
  std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
  long owner = 0;
  return static_cast<bool>(lock >> owner) && owner == pid;
}

// A server listens on the display's socket file.
bool answers_on_socket_file(int number) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%d", number);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

constexpr const char* kDummyDriver = "/usr/lib/xorg/modules/drivers/dummy_drv.so";

// The dummy driver draws nothing, so any mode with the size will do: 60 Hz with small blanking.
std::vector<std::string> modeline(int width, int height) {
  const int clock_khz = (width + 120) * (height + 80) * 60 / 1000;
  return {std::to_string(clock_khz / 1000) + "." + std::to_string(clock_khz % 1000 / 100),
          std::to_string(width),
          std::to_string(width + 20),
          std::to_string(width + 60),
          std::to_string(width + 120),
          std::to_string(height),
          std::to_string(height + 3),
          std::to_string(height + 13),
          std::to_string(height + 80),
          "-hsync",
          "+vsync"};
}

int field(const std::string& text, const std::string& label) {
  std::smatch m;
  return std::regex_search(text, m, std::regex{label + R"(:\s*(-?\d+))"}) ? std::stoi(m[1]) : -1;
}

}  // namespace

std::string describe(const WindowView& view) {
  std::ostringstream text;
  text << view.geometry.width << "x" << view.geometry.height << "+" << view.geometry.x << "+"
       << view.geometry.y << (view.fullscreen ? ", fullscreen" : ", not fullscreen")
       << (view.above ? ", above" : ", not above")
       << (view.undecorated ? ", undecorated" : ", decorated");
  return text.str();
}

std::optional<std::string> XSession::missing_tool(const std::vector<std::string>& extra) {
  std::vector<std::string> tools{"Xvfb",   "openbox", "xprop", "xwininfo",
                                 "wmctrl", "xdotool", "import"};
  tools.insert(tools.end(), extra.begin(), extra.end());
  return first_missing_tool(tools);
}

XSession::XSession(int width, int height, int depth) : width_(width), height_(height) {
  const std::string screen =
      std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  // Servers started at the same moment by parallel tests can race for a display number; a
  // start that does not come up is retried on a fresh server.
  for (int attempt = 0; attempt < kStartAttempts && !ready_; ++attempt) {
    if (window_manager_) window_manager_->stop();
    if (server_) server_->stop();
    window_manager_.reset();
    start(screen);
  }
}

std::optional<std::string> XSession::missing_monitor_server() {
  if (auto missing = first_missing_tool({"Xorg"})) return missing;
  if (::access(kDummyDriver, R_OK) != 0) return "xserver-xorg-video-dummy";
  return missing_tool({"xrandr", "setpriv"});
}

XSession::XSession(const std::vector<WindowGeometry>& monitors) : width_(0), height_(0) {
  for (const auto& m : monitors) {
    width_ = std::max(width_, m.x + m.width);
    height_ = std::max(height_, m.y + m.height);
  }
  for (int attempt = 0; attempt < kStartAttempts && !ready_; ++attempt) {
    if (window_manager_) window_manager_->stop();
    if (server_) server_->stop();
    window_manager_.reset();
    if (start_monitor_server(monitors)) start_window_manager();
  }
}

bool XSession::start_monitor_server(const std::vector<WindowGeometry>& monitors) {
  std::error_code ignored;
  if (!server_folder_.empty()) std::filesystem::remove_all(server_folder_, ignored);
  char folder[] = "/tmp/nimbra-xorg-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    problem_ = "cannot make a folder for Xorg";
    return false;
  }
  server_folder_ = folder;
  // No input devices from udev (the machine's own keyboards and mice stay out of the test;
  // XTEST still gives xdotool a pointer and a keyboard), no virtual terminal.
  std::ofstream{server_folder_ / "xorg.conf"} << "Section \"ServerFlags\"\n"
                                                 "  Option \"AutoAddDevices\" \"false\"\n"
                                                 "  Option \"AutoEnableDevices\" \"false\"\n"
                                                 "  Option \"DontVTSwitch\" \"true\"\n"
                                                 "EndSection\n"
                                                 "Section \"Device\"\n"
                                                 "  Identifier \"dummy\"\n"
                                                 "  Driver \"dummy\"\n"
                                                 "  VideoRam 256000\n"
                                                 "EndSection\n"
                                                 "Section \"Screen\"\n"
                                                 "  Identifier \"screen\"\n"
                                                 "  Device \"dummy\"\n"
                                                 "  DefaultDepth 24\n"
                                                 "  SubSection \"Display\"\n"
                                                 "    Depth 24\n"
                                                 "    Virtual "
                                              << width_ << " " << height_
                                              << "\n"
                                                 "  EndSubSection\n"
                                                 "EndSection\n";
  // A folder of its own for further configuration, so none of the machine's is read.
  std::filesystem::create_directory(server_folder_ / "xorg.conf.d", ignored);
  std::ofstream{server_folder_ / "xorg.conf.d" / "00-nothing-more.conf"};
  // A root Xorg would take a virtual terminal; nobody cannot, and needs none (-keeptty).
  auto argv = as_nobody(server_folder_);
  if (!argv) {
    problem_ = "cannot hand Xorg's folder to nobody";
    return false;
  }
  const auto server = [&](const std::string& display) {
    std::vector<std::string> command = *argv;
    command.insert(command.end(),
                   {"Xorg", display, "-config", (server_folder_ / "xorg.conf").string(),
                    "-configdir", (server_folder_ / "xorg.conf.d").string(), "-logfile",
                    (server_folder_ / "Xorg.log").string(), "-noreset", "-nolisten", "tcp",
                    "-novtswitch", "-sharevts", "-keeptty"});
    return command;
  };
  if (!start_server(server, "Xorg")) return false;

  // Each size gets a mode, each output its mode and place.
  std::map<std::pair<int, int>, std::string> modes;
  std::vector<std::string> layout{"xrandr"};
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    const std::string output = "DUMMY" + std::to_string(i);
    auto [mode, added] = modes.try_emplace(
        {m.width, m.height}, std::to_string(m.width) + "x" + std::to_string(m.height));
    if (added) {
      std::vector<std::string> new_mode{"xrandr", "--newmode", mode->second};
      const auto line = modeline(m.width, m.height);
      new_mode.insert(new_mode.end(), line.begin(), line.end());
      if (tool(new_mode).status != 0) {
        problem_ = "xrandr cannot make the mode " + mode->second;
        return false;
      }
    }
    if (tool({"xrandr", "--addmode", output, mode->second}).status != 0) {
      problem_ = "xrandr cannot give " + output + " its mode";
      return false;
    }
    layout.insert(layout.end(), {"--output", output, "--mode", mode->second, "--pos",
                                 std::to_string(m.x) + "x" + std::to_string(m.y)});
  }
  layout.emplace_back("--noprimary");
  if (tool(layout).status != 0) {
    problem_ = "xrandr cannot lay the monitors out";
    return false;
  }
  // The dummy driver marks an output connected only when the server probes its outputs, which
  // GDK never asks for (it reads the current state, and leaves out disconnected outputs): a
  // full query by xrandr makes the probe.
  if (tool({"xrandr", "--query"}).status != 0) {
    problem_ = "xrandr cannot query the outputs";
    return false;
  }
  return true;
}

bool XSession::start_server(const std::function<std::vector<std::string>(const std::string&)>& argv,
                            const char* name) {
  for (int number = kFirstDisplay; number < kFirstDisplay + kDisplayNumbers; ++number) {
    const std::string display = ":" + std::to_string(number);
    server_ = std::make_unique<ChildProcess>(argv(display), ChildOptions{.environment = {}});
    // A number another server holds (or a stale lock file it cannot remove) ends this one
    // at once.
    const auto up = [&] {
      return holds_lock(number, server_->pid()) && answers_on_socket_file(number);
    };
    poll_until([&] { return !server_->running() || up(); }, kStartLimit);
    if (server_->running() && up()) {
      display_ = display;
      return true;
    }
    const std::string said = server_->standard_error();
    server_->stop();
    if (said.find("lock") == std::string::npos) {
      problem_ = std::string(name) + " did not come up on " + display + ": " + said;
      return false;
    }
  }
  problem_ = std::string("no free display number for ") + name;
  return false;
}

void XSession::start(const std::string& screen) {
  const auto server = [&](const std::string& display) {
    return std::vector<std::string>{"Xvfb", display, "-screen", "0", screen, "-nolisten", "tcp"};
  };
  if (start_server(server, "Xvfb")) start_window_manager();
}

void XSession::start_window_manager() {
  window_manager_ =
      std::make_unique<ChildProcess>(std::vector<std::string>{"openbox", "--sm-disable"},
                                     ChildOptions{.environment = environment()});
  ready_ = poll_until([&] { return tool({"wmctrl", "-m"}).status == 0; }, kStartLimit);
  if (!ready_) {
    problem_ = "openbox did not come up on " + display_ + ": " + window_manager_->standard_error() +
               server_->standard_error();
  }
}

XSession::~XSession() {
  if (window_manager_) window_manager_->stop();
  if (server_) server_->stop();
  std::error_code ignored;
  if (!server_folder_.empty()) std::filesystem::remove_all(server_folder_, ignored);
}

Environment XSession::environment() const {
  // Without a session bus the accessibility bridge writes a warning to standard error, which
  // the tests hold to what the program itself writes.
  return {{"DISPLAY", display_},
          {"GDK_BACKEND", "x11"},
          {"NO_AT_BRIDGE", "1"},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"XAUTHORITY", std::nullopt}};
}

ToolResult XSession::tool(std::vector<std::string> argv) const {
  return run_tool(std::move(argv), environment());
}

std::optional<std::string> XSession::wait_for_window(int pid) const {
  return wait_for_window(std::vector<std::string>{"--pid", std::to_string(pid)});
}

std::optional<std::string> XSession::wait_for_window(
    const std::vector<std::string>& criteria) const {
  std::optional<std::string> xid;
  std::vector<std::string> search{"xdotool", "search", "--onlyvisible"};
  search.insert(search.end(), criteria.begin(), criteria.end());
  poll_until([&] {
    const ToolResult found = tool(search);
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

WindowView XSession::window_view(const std::string& xid) const {
  WindowView view;
  const std::string info = tool({"xwininfo", "-id", xid}).out;
  view.geometry = {field(info, "Absolute upper-left X"), field(info, "Absolute upper-left Y"),
                   field(info, "Width"), field(info, "Height")};
  const std::string props =
      tool({"xprop", "-id", xid, "_NET_WM_STATE", "_MOTIF_WM_HINTS", "WM_NORMAL_HINTS"}).out;
  view.fullscreen = props.find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
  view.above = props.find("_NET_WM_STATE_ABOVE") != std::string::npos;
  std::smatch m;
  // flags, functions, decorations: the decorations flag (2) set and no decorations.
  if (std::regex_search(
          props, m,
          std::regex{R"(_MOTIF_WM_HINTS\) = (0x[0-9a-f]+), 0x[0-9a-f]+, (0x[0-9a-f]+))"})) {
    view.undecorated =
        (std::stoul(m[1], nullptr, 16) & 2U) != 0 && std::stoul(m[2], nullptr, 16) == 0;
  }
  std::smatch min;
  std::smatch max;
  if (std::regex_search(props, min, std::regex{R"(minimum size: (\d+) by (\d+))"}) &&
      std::regex_search(props, max, std::regex{R"(maximum size: (\d+) by (\d+))"}) &&
      min[1] == max[1] && min[2] == max[2]) {
    view.size_lock = {0, 0, std::stoi(min[1]), std::stoi(min[2])};
  }
  return view;
}

bool XSession::click(int x, int y) const {
  // No --sync: it waits for the pointer to move, for ever when it is already there.
  return tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"})
             .status == 0;
}

bool XSession::key(const std::string& keys) const {
  return tool({"xdotool", "key", keys}).status == 0;
}

bool XSession::type(const std::string& text) const {
  return tool({"xdotool", "type", "--delay", "30", "--", text}).status == 0;
}

bool XSession::screenshot(const std::filesystem::path& file) const {
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  return tool({"import", "-window", "root", file.string()}).status == 0;
}

std::string XSession::pixel(int x, int y) const {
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

namespace {

struct ProcessDisplay {
  std::unique_ptr<XSession> session;
  DisplayOutcome outcome;

  ProcessDisplay() {
    const char* current = std::getenv("DISPLAY");
    if (current != nullptr && *current != '\0' && std::getenv("NIMBRA_FORCE_XVFB") == nullptr) {
      outcome.display = current;
      return;
    }
    const char* screen = std::getenv("NIMBRA_SCREEN");
    int width = 1080;
    int height = 1920;
    int depth = 24;
    char rest = 0;
    if (screen != nullptr &&
        std::sscanf(screen, "%dx%dx%d%c", &width, &height, &depth, &rest) != 3) {
      outcome.problem = std::string("NIMBRA_SCREEN is not WxHxD: ") + screen;
      return;
    }
    session = std::make_unique<XSession>(width, height, depth);
    if (!session->ready()) {
      outcome.problem = session->problem();
      return;
    }
    setenv("DISPLAY", session->display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    outcome.display = session->display();
  }
};

}  // namespace

const DisplayOutcome& ensure_display() {
  static ProcessDisplay display;
  return display.outcome;
}

}  // namespace nimbra::testing
