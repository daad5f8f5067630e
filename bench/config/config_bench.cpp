// What the start-up pays for its settings, and what each navigation pays for the policy.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/config.h"
#include "runtime/navigation_policy.h"

namespace nimbra::runtime {
namespace {

// Held as std::string because setenv and unsetenv take null-terminated C strings. The environment
// belongs to the whole process, so both load benchmarks clear these keys before they set their
// own.
const std::string kUrlKey(kWebAppUrlKey);
const std::string kAllowKey(kAllowInsecureHttpKey);
const std::string kTouchKey(kTouchRequiredKey);
const std::string kEnvFile(kEnvFileKey);

// An env file as a station would carry it: a header, the three settings between other
// services' settings, about 1.5 KB in all.
std::string station_env_file() {
  // Mixes comments, blank lines, CRLF endings, quoted and bare values, and equals signs with and
  // without spaces, so the timed load meets all these forms.
  std::string text =
      "# /etc/nimbra-device/device-console.env\r\n"
      "# Settings of the device console on scanner station 7, 3rd floor.\r\n"
      "# Managed by provisioning; local changes are overwritten.\r\n\r\n";
  for (int i = 0; i < 12; ++i) {
    text += "NIMBRA_SCANNER_OPTION_" + std::to_string(i) + " = \"value-" + std::to_string(i) +
            "-with-some-length\"\r\n";
    // The address follows option 3, the next setting option 7, and the touch setting all twelve
    // options, so the wanted keys are spread through the text.
    if (i == 3) text += "NIMBRA_WEB_APP_URL = \"https://h5.nimbra.example/station/#/home\"\r\n";
    if (i == 7) text += "NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP = false\r\n";
  }
  text += "\r\n# touch panel fitted since 2024-03\r\nNIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED=yes\r\n";
  for (int i = 0; i < 8; ++i) text += "# spare line " + std::to_string(i) + "\r\n";
  return text;
}

void unset_settings() {
  // unsetenv also succeeds for a name that is not set, so this can run before anything has been
  // set.
  for (const auto& key : {kUrlKey, kAllowKey, kTouchKey, kEnvFile}) ::unsetenv(key.c_str());
}

void BM_LoadFromEnvironment(benchmark::State& state) {
  // Clears the env file key too, so a value inherited from the calling shell cannot take part in
  // the load.
  unset_settings();
  ::setenv(kUrlKey.c_str(), "https://h5.nimbra.example/station/#/home", 1);
  ::setenv(kAllowKey.c_str(), "false", 1);
  ::setenv(kTouchKey.c_str(), "yes", 1);
  for (auto _ : state) {
    auto outcome = load_device_console_config();
    benchmark::DoNotOptimize(outcome);
  }
  // Checked once after the loop, so the check adds nothing to the measured time.
  if (!std::holds_alternative<DeviceConsoleConfig>(load_device_console_config())) {
    state.SkipWithError("the settings did not load");
  }
  unset_settings();
}
BENCHMARK(BM_LoadFromEnvironment);

// The library may call this several times while it settles on an iteration count, so each call
// makes and removes its own directory.
void BM_LoadFromEnvFile(benchmark::State& state) {
  unset_settings();
  std::string dir = (std::filesystem::temp_directory_path() / "nimbra-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the writable buffer, and dir holds the
  // real name afterwards.
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const auto path = std::filesystem::path(dir) / "device-console.env";
  const std::string text = station_env_file();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the first load.
  std::ofstream(path, std::ios::binary) << text;
  ::setenv(kEnvFile.c_str(), path.c_str(), 1);
  for (auto _ : state) {
    auto outcome = load_device_console_config();
    benchmark::DoNotOptimize(outcome);
  }
  if (!std::holds_alternative<DeviceConsoleConfig>(load_device_console_config())) {
    state.SkipWithError("the settings did not load");
  }
  state.counters["file_bytes"] = static_cast<double>(text.size());
  unset_settings();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadFromEnvFile);

// The policy and the string are built before the loop, so only allowed() is timed.
void BM_NavigationAllowed(benchmark::State& state, const char* target) {
  const NavigationPolicy policy(
      DeviceConsoleConfig{.webAppUrl = "https://h5.nimbra.example/station/#/home"});
  const std::string url(target);
  for (auto _ : state) {
    bool allowed = policy.allowed(url);
    benchmark::DoNotOptimize(allowed);
  }
}
BENCHMARK_CAPTURE(BM_NavigationAllowed, web_app,
                  "https://h5.nimbra.example/station/measure?session=4f1c2a#/scan/3");
BENCHMARK_CAPTURE(BM_NavigationAllowed, asset_page, "nimbra://localhost/index.html");
BENCHMARK_CAPTURE(BM_NavigationAllowed, other_host, "https://cdn.example.net/lib/page.html");

// Uses the same address and target as the web_app case, but hands over the configuration on each
// call, so the two timings can be compared directly.
void BM_NavigationAllowedUncached(benchmark::State& state) {
  const ConfigOutcome config =
      DeviceConsoleConfig{.webAppUrl = "https://h5.nimbra.example/station/#/home"};
  const std::string url = "https://h5.nimbra.example/station/measure?session=4f1c2a#/scan/3";
  for (auto _ : state) {
    bool allowed = navigation_allowed(config, url);
    benchmark::DoNotOptimize(allowed);
  }
}
BENCHMARK(BM_NavigationAllowedUncached);

}  // namespace
}  // namespace nimbra::runtime

BENCHMARK_MAIN();
