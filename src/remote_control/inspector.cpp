#include "remote_control/inspector.h"

#include <charconv>

namespace nimbra::remote_control {
namespace {

template <typename Number>
std::optional<Number> whole(std::string_view digits) noexcept {
  Number value{};
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string inspector_marker(pid_t pid, std::uint16_t port) {
  return std::to_string(pid) + ":" + std::to_string(port);
}

std::optional<std::uint16_t> inspector_port(const char* value, pid_t self) noexcept {
  if (value == nullptr) return std::nullopt;
  const std::string_view marker(value);
  const auto colon = marker.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto pid = whole<pid_t>(marker.substr(0, colon));
  const auto port = whole<std::uint16_t>(marker.substr(colon + 1));
  if (!pid || *pid != self || !port || *port == 0) return std::nullopt;
  return port;
}

std::string inspector_address(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

}  // namespace nimbra::remote_control
