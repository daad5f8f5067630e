#include "runtime/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "runtime/rendering_choice.h"
#include "runtime/web_app_trust.h"
#include "url/url.h"

namespace nimbra::runtime {
namespace {

// Past this size a file is not a settings file any more (the env file, a root certificate
// file); refusing it keeps a mistaken path (a log, an image) from holding up the start-up.
constexpr std::size_t kMaxSettingsFileBytes = std::size_t{1} << 20;
constexpr std::string_view kMaxSettingsFileText = "1 MiB";

// The code points with the Unicode White_Space property.
constexpr std::array<char32_t, 25> kUnicodeWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};
static_assert(std::is_sorted(kUnicodeWhiteSpace.begin(), kUnicodeWhiteSpace.end()));

[[nodiscard]] constexpr bool is_white_space(char32_t c) noexcept {
  return std::binary_search(kUnicodeWhiteSpace.begin(), kUnicodeWhiteSpace.end(), c);
}

struct DecodedCodePoint {
  char32_t value;
  std::size_t length;
};

// One UTF-8 sequence at the start of `text`; none for anything the encoding forbids
// (stray continuation bytes, overlong forms, surrogates, values past U+10FFFF, a cut-off
// sequence).
[[nodiscard]] constexpr std::optional<DecodedCodePoint> decode_utf8(
    std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return DecodedCodePoint{lead, 1};

  std::size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return DecodedCodePoint{value, length};
}

[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept {
  // Plain ASCII runs are the common case; only the rest needs decoding.
  while (!text.empty()) {
    if (static_cast<unsigned char>(text.front()) < 0x80) {
      text.remove_prefix(1);
      continue;
    }
    const auto decoded = decode_utf8(text);
    if (!decoded) return false;
    text.remove_prefix(decoded->length);
  }
  return true;
}

// Removes Unicode white space at both ends; a byte that is not valid UTF-8 is no space.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = decode_utf8(text.substr(i));
    const std::size_t length = decoded ? decoded->length : 1;
    if (!decoded || !is_white_space(decoded->value)) {
      begin = std::min(begin, i);
      end = i + length;
    }
    i += length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

[[nodiscard]] std::string_view strip_quotes(std::string_view value) noexcept {
  const auto is_quote = [](char c) { return c == '"' || c == '\''; };
  while (!value.empty() && is_quote(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_quote(value.back())) value.remove_suffix(1);
  return value;
}

// An environment variable whose value is usable as text; `name` may hold any bytes.
[[nodiscard]] std::optional<std::string_view> environment_text(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

[[nodiscard]] ConfigError read_error(std::string_view path, std::string_view description) {
  std::string message = "could not read ";
  message.append(path).append(": ").append(description);
  return ConfigError{std::move(message)};
}

[[nodiscard]] ConfigError read_error(std::string_view path, int error_number) {
  return read_error(path, std::system_category().message(error_number));
}

}  // namespace

// Only a missing file is absent; anything else that keeps us from reading the file is an
// error the operator must see. Whatever can be read without waiting counts, not only
// regular files: /dev/null is the usual way to say "no file" and reads as empty, a FIFO
// nobody writes to is empty too, and an endless device runs into the size cap.
SettingsFileBytes read_settings_file(const std::string& path) {
  // Non-blocking, so that neither opening nor reading a FIFO or a device can stall the
  // start-up: a writer that holds a FIFO open without having finished is an error.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) {
    if (errno == ENOENT) return Absent{};
    return read_error(path, errno);
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return read_error(path, errno);
  if (S_ISDIR(status.st_mode)) return read_error(path, EISDIR);
  const auto too_large = [&] {
    return read_error(path, "file is larger than " + std::string(kMaxSettingsFileText));
  };
  if (S_ISREG(status.st_mode) && status.st_size > static_cast<off_t>(kMaxSettingsFileBytes)) {
    return too_large();
  }

  // Sized from fstat, one byte more to notice a file that grew since; files that report
  // no size (those of /proc, FIFOs, devices) grow the buffer as they are read, up to one
  // byte past the cap.
  const std::size_t reported =
      S_ISREG(status.st_mode) ? static_cast<std::size_t>(status.st_size) : 0;
  std::string text(std::max<std::size_t>(reported + 1, 4096), '\0');
  std::size_t filled = 0;
  while (true) {
    if (filled == text.size()) {
      if (text.size() > kMaxSettingsFileBytes) break;
      text.resize(std::min(text.size() * 2, kMaxSettingsFileBytes + 1));
    }
    const ssize_t count = ::read(file.get(), text.data() + filled, text.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      return read_error(path, errno);
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  if (filled > kMaxSettingsFileBytes) return too_large();
  text.resize(filled);
  return text;
}

namespace {

// The whole env file as UTF-8 text.
[[nodiscard]] SettingsFileBytes read_env_file(const std::string& path) {
  auto text = read_settings_file(path);
  if (const auto* bytes = std::get_if<std::string>(&text); bytes && !is_valid_utf8(*bytes)) {
    return read_error(path, "file is not valid UTF-8 text");
  }
  return text;
}

// The first line of the env file that sets `name`, with the file's quoting removed.
[[nodiscard]] std::optional<std::string_view> find_in_env_file(std::string_view text,
                                                               std::string_view name) {
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }

    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (trim(line.substr(0, equals)) != name) continue;
    return strip_quotes(trim(line.substr(equals + 1)));
  }
  return std::nullopt;
}

[[nodiscard]] std::optional<std::array<std::uint8_t, 4>> ipv4_address(const std::string& host) {
  std::array<std::uint8_t, 4> bytes{};
  // glibc's inet_pton takes exactly four dotted decimals without leading zeros: the
  // parser's own serialisation and nothing looser.
  if (::inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

[[nodiscard]] std::optional<std::array<std::uint8_t, 16>> ipv6_address(const std::string& host) {
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

[[nodiscard]] std::variant<bool, ConfigError> configured_boolean(std::string_view name) {
  auto value = configured_value(name);
  if (auto* error = std::get_if<ConfigError>(&value)) return std::move(*error);
  if (std::holds_alternative<Absent>(value)) return false;
  return parse_boolean(name, std::get<std::string>(value));
}

// Optional like the drawing mode: an env file that cannot be read is the required keys'
// concern, and the keyboard stays on.
[[nodiscard]] std::variant<bool, ConfigError> configured_keyboard() {
  auto value = configured_value(kKeyboardKey);
  if (!std::holds_alternative<std::string>(value)) return true;
  return parse_keyboard_setting(std::get<std::string>(value));
}

// Optional like the keyboard: an env file that cannot be read is the required keys' concern,
// and the panel then never sleeps.
[[nodiscard]] std::variant<screen_power::Settings, ConfigError> configured_screen_power() {
  auto off_hours = configured_value(kScreenOffHoursKey);
  auto idle_minutes = configured_value(kScreenIdleMinutesKey);
  const auto* off_text = std::get_if<std::string>(&off_hours);
  const auto* idle_text = std::get_if<std::string>(&idle_minutes);
  return parse_screen_power_settings(
      off_text ? std::optional<std::string_view>(*off_text) : std::nullopt,
      idle_text ? std::optional<std::string_view>(*idle_text) : std::nullopt);
}

}  // namespace

std::variant<screen_power::Settings, ConfigError> parse_screen_power_settings(
    std::optional<std::string_view> off_hours, std::optional<std::string_view> idle_minutes) {
  screen_power::Settings settings;
  if (off_hours) {
    auto schedule = screen_power::parse_off_hours(trim(*off_hours));
    if (!schedule) return ConfigError{std::string(kScreenOffHoursKey) + ": " + schedule.error()};
    settings.off_hours = std::move(*schedule);
  }
  if (idle_minutes) {
    auto minutes = screen_power::parse_idle_minutes(trim(*idle_minutes));
    if (!minutes) return ConfigError{std::string(kScreenIdleMinutesKey) + " " + minutes.error()};
    settings.idle_minutes = *minutes;
  }
  return settings;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  return trim(text);
}

ConfiguredValue configured_value(std::string_view name) {
  if (const auto value = environment_text(name); value && !trim(*value).empty()) {
    return std::string(*value);
  }

  const auto configured_path = environment_text(kEnvFileKey);
  const std::string path(configured_path ? *configured_path : kDefaultEnvFile);
  auto text = read_env_file(path);
  if (auto* error = std::get_if<ConfigError>(&text)) return std::move(*error);
  if (std::holds_alternative<Absent>(text)) return Absent{};
  if (const auto value = find_in_env_file(std::get<std::string>(text), name)) {
    return std::string(*value);
  }
  return Absent{};
}

std::variant<bool, ConfigError> parse_boolean(std::string_view name, std::string_view value) {
  struct Word {
    std::string_view text;
    bool meaning;
  };
  static constexpr std::array<Word, 8> kWords = {{
      {"1", true},
      {"true", true},
      {"yes", true},
      {"on", true},
      {"0", false},
      {"false", false},
      {"no", false},
      {"off", false},
  }};

  std::string word(trim(value));
  std::transform(word.begin(), word.end(), word.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  for (const Word& known : kWords) {
    if (word == known.text) return known.meaning;
  }
  return ConfigError{std::string(name) + " must be true or false"};
}

std::variant<bool, ConfigError> parse_keyboard_setting(std::string_view value) {
  std::string word(trim(value));
  std::transform(word.begin(), word.end(), word.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  // Only the two words: "true" or "1" would read as a switch of something else, and a station
  // left without a keyboard by a typo has no way to type at all.
  if (word == "on") return true;
  if (word == "off") return false;
  return ConfigError{std::string(kKeyboardKey) + " must be on or off"};
}

bool is_local_network_host(std::string_view host) {
  // An embedded NUL would let inet_pton see only the part before it.
  if (host.find('\0') != std::string_view::npos) return false;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  const std::string text(host);

  if (const auto v4 = bracketed ? std::nullopt : ipv4_address(text)) {
    const std::uint8_t a = (*v4)[0];
    const std::uint8_t b = (*v4)[1];
    return a == 127                           // loopback
           || a == 10                         // private
           || (a == 172 && (b & 0xF0) == 16)  // private, 172.16.0.0/12
           || (a == 192 && b == 168)          // private
           || (a == 169 && b == 254);         // link-local
  }
  if (const auto v6 = ipv6_address(text)) {
    const auto& bytes = *v6;
    constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
    return bytes == kLoopback                                   // ::1
           || (bytes[0] & 0xFE) == 0xFC                         // unique local, fc00::/7
           || (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80);  // link-local, fe80::/10
  }
  return false;
}

std::variant<std::string, ConfigError> validate_web_app_url(std::string_view text,
                                                            bool allow_insecure_http) {
  if (!is_valid_utf8(text)) return ConfigError{"remote H5 URL is invalid"};
  const auto parsed = url::parse(trim(text));
  if (!parsed) return ConfigError{"remote H5 URL is invalid"};
  if (!parsed->username().empty() || !parsed->password().empty()) {
    return ConfigError{"remote H5 URL must not contain credentials"};
  }
  // A URL without a server to talk to (mailto:, file:///...) is refused with the same text.
  if (parsed->host_type() == url::host_kind::none || parsed->host_type() == url::host_kind::empty ||
      parsed->host().empty()) {
    return ConfigError{"remote H5 URL must not contain credentials"};
  }
  const bool accepted =
      parsed->scheme() == "https" ||
      (allow_insecure_http && parsed->scheme() == "http" && is_local_network_host(parsed->host()));
  if (!accepted) return ConfigError{"remote H5 URL must use HTTPS"};
  return parsed->href();
}

ConfigOutcome load_device_console_config() {
  auto web_app_url = configured_value(kWebAppUrlKey);
  if (auto* error = std::get_if<ConfigError>(&web_app_url)) return std::move(*error);
  if (std::holds_alternative<Absent>(web_app_url)) {
    return ConfigError{std::string(kWebAppUrlKey) + " is not configured"};
  }

  auto allow_insecure_http = configured_boolean(kAllowInsecureHttpKey);
  if (auto* error = std::get_if<ConfigError>(&allow_insecure_http)) return std::move(*error);

  auto touch_required = configured_boolean(kTouchRequiredKey);
  if (auto* error = std::get_if<ConfigError>(&touch_required)) return std::move(*error);

  // Optional, and only about drawing, but a word it does not know is still the operator's
  // configuration error.
  auto rendering = configured_rendering_setting();
  if (auto* error = std::get_if<ConfigError>(&rendering)) return std::move(*error);

  auto keyboard = configured_keyboard();
  if (auto* error = std::get_if<ConfigError>(&keyboard)) return std::move(*error);

  auto screen_power = configured_screen_power();
  if (auto* error = std::get_if<ConfigError>(&screen_power)) return std::move(*error);

  auto validated =
      validate_web_app_url(std::get<std::string>(web_app_url), std::get<bool>(allow_insecure_http));
  if (auto* error = std::get_if<ConfigError>(&validated)) return std::move(*error);

  // Optional too; a file named but unusable is an error rather than public roots alone, so
  // the operator learns why a private web app would not pass.
  auto extra_roots = configured_web_app_roots();
  if (auto* error = std::get_if<ConfigError>(&extra_roots)) return std::move(*error);

  return DeviceConsoleConfig{
      .webAppUrl = std::move(std::get<std::string>(validated)),
      .touchRequired = std::get<bool>(touch_required),
      .rendering = std::get<RenderingSetting>(rendering),
      .webAppExtraRoots = std::move(std::get<std::string>(extra_roots)),
      .keyboard = std::get<bool>(keyboard),
      .screenPower = std::move(std::get<screen_power::Settings>(screen_power)),
  };
}

}  // namespace nimbra::runtime
