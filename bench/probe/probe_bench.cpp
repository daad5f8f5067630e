// Milliseconds per web app probe, over plain HTTP and over HTTPS with a private test
// authority, beside the curl command-line tool sending the same GET to the same server.
//
//   probe_bench [rounds]   (default 100)
//
// Both sides open a fresh connection per request (the server's answer carries a body, which
// the probe refuses to read, so its connection is never reused). The curl column includes
// starting a process, which is what a shell-script probe would pay. The CPU column is this
// whole process (client and loopback server threads) per probe: steadier than wall time on
// a busy machine. Before the table: what parsing the built-in roots costs once, and the
// first HTTPS probe of a new client, which pays that parse.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/http_client_for_tests.h"
#include "runtime/mozilla_roots.h"
#include "runtime/tls_root_store.h"
#include "runtime/web_app_probe.h"
#include "support/loopback_certificates.h"
#include "support/loopback_server.h"

extern char** environ;

namespace {

using namespace nimbra;
using Clock = std::chrono::steady_clock;

const std::string kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 4096\r\nConnection: close\r\n"
    "\r\n" +
    std::string(4096, 'x');

double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double probe_ms(const runtime::SharedRuntimeState& state, int rounds) {
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    test::Awaited<runtime::ProbeOutcome> outcome;
    runtime::probe(state, outcome.callback());
    const auto answer = outcome.get();
    const auto* result = answer ? std::get_if<runtime::WebAppProbe>(&*answer) : nullptr;
    if (!result || result->status != "pass") {
      std::fprintf(stderr, "probe failed: %s\n", result ? result->message.c_str() : "no answer");
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
}

double root_parse_ms(int rounds) {
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (!runtime::parse_root_bundle(runtime::mozilla_root_bundle())) {
      std::fprintf(stderr, "the built-in roots do not parse\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
}

runtime::SharedRuntimeState state_for(const std::string& url,
                                      std::shared_ptr<runtime::KioskHttpClient> client) {
  return std::make_shared<const runtime::RuntimeState>(
      runtime::RuntimeState{runtime::DeviceConsoleConfig{url, false}, std::move(client)});
}

double curl_ms(const std::string& url, const std::string& ca_file, int rounds) {
  std::vector<std::string> args{"curl",     "-s",    "-o", "/dev/null",   "--noproxy", "*",
                                "--cacert", ca_file, "-H", "accept: */*", "--http1.1", url};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "curl failed for %s\n", url.c_str());
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(name);
  }
  const test::TestAuthority authority;
  const auto ca_file = std::filesystem::temp_directory_path() / "nimbra-probe-bench-root.pem";
  std::ofstream(ca_file) << authority.root_pem();

  auto built = runtime::build_kiosk_http_client_for_tests(authority.root_pem());
  if (auto* error = std::get_if<std::string>(&built)) {
    std::fprintf(stderr, "failed to build kiosk HTTP client: %s\n", error->c_str());
    return 1;
  }
  auto client = std::get<std::shared_ptr<runtime::KioskHttpClient>>(built);

  test::LoopbackServer http(test::reply(kAnswer));
  test::LoopbackServer https(test::reply(kAnswer), authority.issue({"IP:127.0.0.1"}));

  std::printf("parsing the %zu built-in roots once: %.3f ms\n", runtime::mozilla_root_count(),
              root_parse_ms(5));
  std::printf("first https probe of a new client:  %.3f ms\n",
              probe_ms(state_for(https.url(), client), 1));

  std::printf("%-6s %8s %14s %18s %12s %16s\n", "scheme", "rounds", "probe ms/req",
              "probe cpu ms/req", "curl ms/req", "probe/curl ratio");
  for (const test::LoopbackServer* server : {&http, &https}) {
    const std::string url = server->url();
    auto state = state_for(url, client);
    probe_ms(state, 3);  // warm-up: first TLS set-up, page cache
    curl_ms(url, ca_file.string(), 3);
    const double cpu_before = cpu_ms();
    const double probe = probe_ms(state, rounds);
    const double probe_cpu = (cpu_ms() - cpu_before) / rounds;
    const double curl = curl_ms(url, ca_file.string(), rounds);
    std::printf("%-6s %8d %14.3f %18.3f %12.3f %16.2f\n", url.substr(0, url.find(':')).c_str(),
                rounds, probe, probe_cpu, curl, probe / curl);
  }
  std::filesystem::remove(ca_file);
  return 0;
}
