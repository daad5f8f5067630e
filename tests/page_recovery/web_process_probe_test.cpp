// What the kernel tells of the web processes: stat lines as /proc writes them and as a hostile
// or broken /proc might, and real child processes named like WebKit's, stopped, spinning,
// asleep, one level down and two, found under this test's own process.
#include "page_recovery/web_process_probe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nimbra::page_recovery {
namespace {

using namespace std::chrono_literals;

TEST(WebProcessProbe, AStatLineGivesItsStateAndCpuTimeOrNothing) {
  const std::string tail =
      " 1 1 0 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 1 0 4242 1000 100 18446744073709551615";
  struct Case {
    const char* name;
    std::string line;
    long ticks_per_second;
    std::optional<ProcessSample> sample;
    std::string name_read;
  };
  const Case cases[] = {
      {"a web process asleep", "4242 (WebKitWebProces) S" + tail, 100,
       ProcessSample{4242, 'S', 3000ms}, "WebKitWebProces"},
      {"stopped, another tick rate", "7 (WebKitWebProces) T" + tail, 1000,
       ProcessSample{7, 'T', 300ms}, "WebKitWebProces"},
      {"a name with spaces and parentheses", "9 (a) b (c)) R" + tail, 100,
       ProcessSample{9, 'R', 3000ms}, "a) b (c)"},
      {"an empty name", "9 () D" + tail, 100, ProcessSample{9, 'D', 3000ms}, ""},
      {"empty", "", 100, std::nullopt, ""},
      {"no name", "4242 S" + tail, 100, std::nullopt, ""},
      {"no closing parenthesis", "4242 (WebKitWebProces S" + tail, 100, std::nullopt, ""},
      {"cut after the state", "4242 (x) S 1 1", 100, std::nullopt, ""},
      {"cut before stime", "4242 (x) S 1 1 0 0 -1 4194560 100 0 0 0 250", 100, std::nullopt, ""},
      {"a state of two letters", "4242 (x) SS" + tail, 100, std::nullopt, ""},
      {"letters for utime", "4242 (x) S 1 1 0 0 -1 4194560 100 0 0 0 abc 50", 100, std::nullopt, ""},
      {"a negative utime", "4242 (x) S 1 1 0 0 -1 4194560 100 0 0 0 -250 50", 100, std::nullopt, ""},
      {"a utime past any process's",
       "4242 (x) S 1 1 0 0 -1 4194560 100 0 0 0 18446744073709551615 50", 100, std::nullopt, ""},
      {"pid zero", "0 (x) S" + tail, 100, std::nullopt, ""},
      {"a pid that is not a number", "12a (x) S" + tail, 100, std::nullopt, ""},
      {"no tick rate", "4242 (x) S" + tail, 0, std::nullopt, ""},
      {"NUL bytes", std::string("4242 (x\0y) S", 12) + tail, 100,
       ProcessSample{4242, 'S', 3000ms}, std::string("x\0y", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view name;
    EXPECT_EQ(parse_stat(c.line, c.ticks_per_second, &name), c.sample);
    if (c.sample) {
      EXPECT_EQ(name, c.name_read);
    }
  }
}

// A child of this process that calls itself `name` and then does `work` until killed; `depth`
// 2 puts it under an intermediate child, as a sandbox launcher would.
enum class Work { sleep, spin };
pid_t spawn(const char* name, Work work, int depth = 1) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);  // its own group, which the launcher's child shares, for the clean-up
  if (depth > 1) {
    ::prctl(PR_SET_NAME, "launcher");
    if (::fork() == 0) {
      ::prctl(PR_SET_NAME, name);
      for (;;) ::pause();
    }
    for (;;) ::pause();
  }
  ::prctl(PR_SET_NAME, name);
  if (work == Work::spin) {
    volatile unsigned long n = 0;
    for (;;) {
      n = n + 1;
    }
  }
  for (;;) ::pause();
}

struct Children {
  std::vector<pid_t> pids;
  ~Children() {
    for (const pid_t pid : pids) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

std::optional<ProcessSample> sample_of(pid_t pid) {
  for (const ProcessSample& sample : sample_web_processes()) {
    if (sample.pid == pid) return sample;
  }
  return std::nullopt;
}

// Polls `done` for up to 10 s; the kernel changes a child's state when it runs it.
template <typename Done>
bool eventually(Done done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(WebProcessProbe, FindsTheWebProcessesBelowItAndReadsTheirState) {
  Children children;
  const pid_t asleep = spawn("WebKitWebProcess", Work::sleep);
  const pid_t spinning = spawn("WebKitWebProcess", Work::spin);
  const pid_t stopped = spawn("WebKitWebProcess", Work::sleep);
  const pid_t network = spawn("WebKitNetworkProcess", Work::sleep);
  const pid_t launcher = spawn("WebKitWebProcess", Work::sleep, 2);
  children.pids = {asleep, spinning, stopped, network, launcher};
  // Stopped once it has taken its name.
  ASSERT_TRUE(eventually([&] { return sample_of(stopped).has_value(); }));
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);

  EXPECT_TRUE(eventually([&] {
    const auto s = sample_of(asleep);
    return s && s->state == 'S';
  }));
  EXPECT_TRUE(eventually([&] {
    const auto s = sample_of(stopped);
    return s && s->state == 'T';
  }));
  EXPECT_TRUE(eventually([&] {
    const auto s = sample_of(spinning);
    return s && s->state == 'R' && s->cpu >= 50ms;
  })) << "the spinning child never showed as running with CPU time";
  EXPECT_FALSE(sample_of(network)) << "the network process is not a web process";
  EXPECT_FALSE(sample_of(launcher)) << "the launcher is not a web process";
  // The launcher's own child, one level further down.
  EXPECT_TRUE(eventually([&] {
    const auto all = sample_web_processes();
    return std::count_if(all.begin(), all.end(), [&](const ProcessSample& s) {
             return s.pid != asleep && s.pid != spinning && s.pid != stopped;
           }) == 1;
  }));
  ::kill(stopped, SIGCONT);
}

TEST(WebProcessProbe, AProcessWithoutChildrenOrGoneHasNoWebProcesses) {
  EXPECT_TRUE(sample_web_processes().empty());
  const pid_t gone = spawn("WebKitWebProcess", Work::sleep);
  ::kill(gone, SIGKILL);
  ::waitpid(gone, nullptr, 0);
  EXPECT_TRUE(sample_web_processes(gone).empty());
}

}  // namespace
}  // namespace nimbra::page_recovery
