#include "lib/console_restart.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote_control/inspector.h"

namespace nimbra::lib {
namespace {

constexpr const char* kServiceVariables[] = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};
constexpr const char* kWebKitInspectorVariables[] = {"WEBKIT_INSPECTOR_SERVER",
                                                     "WEBKIT_INSPECTOR_HTTP_SERVER"};

struct Restart {
  std::vector<std::pair<std::string, std::string>> service;
  bool requested = false;
  std::optional<std::uint16_t> port;
};

Restart& restart() {
  static Restart state;
  return state;
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd;
  explicit Descriptor(int value) : fd(value) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Whether a connection of this process reaches 127.0.0.1:`port`, where it listens itself. A
// rule that rejects it answers at once; one that drops it leaves the connection unanswered,
// which is as closed: a second is far more than a loopback handshake takes.
bool reaches_own_listener(std::uint16_t port) {
  const Descriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (client.fd < 0) return true;  // cannot tell: taken as open
  const sockaddr_in address = loopback(port);
  if (::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return true;
  }
  if (errno != EINPROGRESS)
    return errno != ECONNREFUSED && errno != EPERM && errno != EACCES && errno != EHOSTUNREACH &&
           errno != ENETUNREACH;
  pollfd waiting{client.fd, POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&waiting, 1, 1000);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return true;
  return error == 0;
}

}  // namespace

std::optional<std::uint16_t> take_start_settings() {
  for (const char* name : kServiceVariables) {
    if (const char* value = std::getenv(name)) restart().service.emplace_back(name, value);
  }
  const auto port =
      remote_control::inspector_port(std::getenv(remote_control::INSPECTOR_MARKER), ::getpid());
  ::unsetenv(remote_control::INSPECTOR_MARKER);
  for (const char* name : kWebKitInspectorVariables) ::unsetenv(name);
  if (port) {
    ::setenv("WEBKIT_INSPECTOR_HTTP_SERVER", remote_control::inspector_address(*port).c_str(), 1);
  }
  return port;
}

tl::expected<std::uint16_t, std::string> guarded_inspector_port() {
  constexpr std::uint16_t port = remote_control::INSPECTOR_PORT;
  const Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback(port);
  if (listener.fd < 0 ||
      ::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd, 1) != 0) {
    return tl::unexpected(remote_control::inspector_port_taken(port));
  }
  if (reaches_own_listener(port)) return tl::unexpected(remote_control::inspector_port_open(port));
  return port;
}

bool listening_here(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::ostringstream table;
  table << in.rdbuf();
  const auto inodes = remote_control::loopback_listeners(table.str(), port);
  if (inodes.empty()) return false;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    char link[64];
    const ssize_t length = ::readlink(entry.path().c_str(), link, sizeof link - 1);
    if (length <= 0) continue;
    const std::string_view target(link, static_cast<std::size_t>(length));
    for (const unsigned long inode : inodes) {
      if (target == "socket:[" + std::to_string(inode) + "]") return true;
    }
  }
  return false;
}

void keep_inspector_off() {
  for (const char* name : kWebKitInspectorVariables) ::unsetenv(name);
}

void start_again_after_loop(std::optional<std::uint16_t> port) {
  restart().requested = true;
  restart().port = port;
}

bool start_again_requested() noexcept {
  return restart().requested;
}

std::string start_again() {
  for (const auto& [name, value] : restart().service) ::setenv(name.c_str(), value.c_str(), 1);
  if (restart().port) {
    ::setenv(remote_control::INSPECTOR_MARKER,
             remote_control::inspector_marker(::getpid(), *restart().port).c_str(), 1);
  }
  // The new image starts as a fresh process would: nothing of this one's descriptors (the
  // bus and display connections, WebKit's and GLib's own), signal mask or ignored signals.
  // Inherited, they kept the new image's first session bus lookup waiting for good.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::signal(signal, SIG_DFL);
  }
  static_cast<void>(::close_range(3, ~0U, 0));
  // The program's file, so that the process keeps its name; the image this process runs when
  // an update has replaced the file since (the kernel then marks the link "(deleted)").
  char link[4096];
  const ssize_t length = ::readlink("/proc/self/exe", link, sizeof link - 1);
  std::string program = "/proc/self/exe";
  if (length > 0) {
    const std::string_view path(link, static_cast<std::size_t>(length));
    if (!path.ends_with(" (deleted)")) program = path;
  }
  char name[] = "nimbra-device-console";
  char* const arguments[] = {name, nullptr};
  ::execv(program.c_str(), arguments);
  return std::string("could not start the console again: ") + std::strerror(errno);
}

}  // namespace nimbra::lib
