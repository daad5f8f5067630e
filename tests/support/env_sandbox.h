// Test helpers for code that reads the process environment and files: environment
// variables changed for one test and put back afterwards, a private temporary directory,
// and a way to run a call in a child process with a bound that only catches a hang.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::test {

// Remembers every variable it touches and restores its old value (or unsets it) when
// destroyed, so tests can set and unset freely.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment();

  // `value` may hold any bytes except NUL (invalid UTF-8 included).
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDirectory {
 public:
  TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  ~TempDirectory();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // Writes `bytes` exactly (binary) to `name` inside the directory and returns its path.
  std::filesystem::path write(std::string_view name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// Runs `call` in a forked child and returns what it produced; none when the child did not
// finish within `limit` (it is killed) or died without answering.
[[nodiscard]] std::optional<std::string> run_in_child(
    const std::function<std::string()>& call,
    std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace nimbra::test
