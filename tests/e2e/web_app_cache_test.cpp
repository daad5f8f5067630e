// The web app's files outlive a restart in the console's HTTP disk cache: the real program
// boots twice on the same data and cache folders, stopped with SIGTERM between the boots as a
// station's `systemctl stop` or reboot stops it, and each time the operator taps "下一步" on
// the X screen. The web app simulator's static-files app (a script bundle that fetches a font
// and a model, each served with a year's lifetime and validators) says in its request log
// what every boot asked for: the first boot everything in full, the second none of those
// files in full, at most revalidations answered 304.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e_checks.h"

namespace nimbra::e2e {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kCachedFiles = {
    "/static-app/assets/app.js",
    "/static-app/assets/glyphs.woff2",
    "/static-app/assets/body-model.bin",
};

// How one boot's web view asked for one file: requests in full and revalidations, and the
// body bytes the server sent for it.
struct Asked {
  int full = 0;
  int revalidated = 0;
  long long bytes = 0;
};

// The web view's requests (WebKit's user agent; the console's own probe sends none) from
// log line `from` on, by path without the query.
std::map<std::string, Asked> asked_by_web_view(const std::vector<nlohmann::json>& log,
                                               std::size_t from) {
  std::map<std::string, Asked> asked;
  for (std::size_t i = from; i < log.size(); ++i) {
    const auto& line = log[i];
    const auto agent = line.value("user-agent", nlohmann::json());
    if (!agent.is_string() || agent.get<std::string>().find("AppleWebKit") == std::string::npos) {
      continue;
    }
    const auto path = line.value("path", nlohmann::json());
    if (!path.is_string()) continue;
    const std::string route = path.get<std::string>().substr(0, path.get<std::string>().find('?'));
    Asked& entry = asked[route];
    (line.value("static", "") == "revalidation" ? entry.revalidated : entry.full) += 1;
    entry.bytes += line.value("bytes", 0LL);
  }
  return asked;
}

// Whether some file under `folder` is `size` bytes long: WebKit's disk cache keeps a body of
// that size as a file of its own.
bool holds_file_of_size(const std::filesystem::path& folder, long long size) {
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored) && static_cast<long long>(it->file_size(ignored)) == size) {
      return true;
    }
  }
  return false;
}

long long bytes_sent(const std::map<std::string, Asked>& asked) {
  long long total = 0;
  for (const auto& [path, entry] : asked) total += entry.bytes;
  return total;
}

TEST(WebAppCache, TheSecondBootAsksForNoUnchangedFileServedWithALifetime) {
  REQUIRE_E2E_TOOLS();
  StationSimulators station;
  XSession screen;
  ASSERT_TRUE(screen.ready()) << screen.problem();
  ASSERT_TRUE(station.start_device_service("all-pass")) << station.problem();
  ASSERT_TRUE(station.start_web_app()) << station.problem();
  const std::string web_app = station.web_app_url() + "static-app/";
  // One station's home for both boots.
  const std::filesystem::path cache = station.directory() / "cache";
  const ConsoleSettings settings{loopback_env_file(web_app),
                                 {{"XDG_DATA_HOME", (station.directory() / "data").string()},
                                  {"XDG_CACHE_HOME", cache.string()}},
                                 {}};

  std::vector<std::map<std::string, Asked>> boots;
  for (int boot = 1; boot <= 2; ++boot) {
    SCOPED_TRACE("boot " + std::to_string(boot));
    const std::size_t from = station.web_app_requests().size();
    ConsoleRun console(screen, ConsoleProgram::kiosk, settings);
    ASSERT_TRUE(console.window()) << console.standard_error();
    const NextButton button = next_button(screen);
    ASSERT_TRUE(poll_until(
        [&] { return painted_ready(screen.pixel(button.paint.x, button.paint.y)); }, 60s))
        << "下一步 never turned ready; " << console.standard_error();
    ASSERT_TRUE(screen.click(button.centre.x, button.centre.y));
    // The app reports once its bundle ran and the font and the model are in.
    ASSERT_TRUE(poll_until(
        [&] {
          return asked_by_web_view(station.web_app_requests(), from).contains("/static-app/ready");
        },
        60s))
        << "the web app never got its files; " << console.standard_error();
    if (boot == 1) {
      // WebKit writes a cache entry a moment after the body came (its storage gathers writes
      // for about a second); a stop before that loses it. A station stopped a second after a
      // web app's first load is not what this checks, so the stop waits for the files.
      const auto first = asked_by_web_view(station.web_app_requests(), from);
      EXPECT_TRUE(poll_until(
          [&] {
            for (const std::string& file : kCachedFiles) {
              const auto found = first.find(file);
              if (found == first.end() || !holds_file_of_size(cache, found->second.bytes))
                return false;
            }
            return true;
          },
          30s))
          << "the disk cache never held the files";
    }
    ASSERT_EQ(::kill(console.pid(), SIGTERM), 0);
    const auto ended = console.wait_exit(30s);
    ASSERT_TRUE(ended) << "SIGTERM did not end the console";
    EXPECT_EQ(*ended, (ProcessExit{.exited = true, .status = 0})) << console.standard_error();
    boots.push_back(asked_by_web_view(station.web_app_requests(), from));
  }

  for (const std::string& file : kCachedFiles) {
    SCOPED_TRACE(file);
    EXPECT_GE(boots[0][file].full, 1) << "the first boot starts with an empty cache";
    EXPECT_EQ(boots[1][file].full, 0) << "asked again in full";
    EXPECT_EQ(boots[1][file].bytes, 0);
  }
  // The page itself is served `no-cache`: asked again, at most as a revalidation.
  EXPECT_EQ(boots[1]["/static-app/"].full, 0);
  RecordProperty("bytes_first_boot", std::to_string(bytes_sent(boots[0])));
  RecordProperty("bytes_second_boot", std::to_string(bytes_sent(boots[1])));
  std::printf("web app bytes sent: first boot %lld, second boot %lld\n", bytes_sent(boots[0]),
              bytes_sent(boots[1]));
}

}  // namespace
}  // namespace nimbra::e2e
