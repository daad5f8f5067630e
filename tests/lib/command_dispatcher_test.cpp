// The command surface as the bridge sees it: names, JSON forms, error texts and threads.
#include "lib/command_dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace nimbra::lib {
namespace {

using namespace std::chrono_literals;

// Records the one answer of a call, from whichever thread gives it.
struct Answer {
  std::mutex mutex;
  std::condition_variable changed;
  int answers = 0;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::thread::id thread;

  bool wait(std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return answers > 0; });
  }
};

class RecordingReply : public shell::CommandReply {
 public:
  // `before`, when given, runs as the answer comes, before it is recorded.
  explicit RecordingReply(std::shared_ptr<Answer> answer, std::function<void()> before = {})
      : answer_(std::move(answer)), before_(std::move(before)) {}
  void resolve(std::string json) override { record(std::move(json), std::nullopt); }
  void reject(std::string message) override { record(std::nullopt, std::move(message)); }

 private:
  void record(std::optional<std::string> result, std::optional<std::string> error) {
    if (before_) before_();
    std::lock_guard lock(answer_->mutex);
    ++answer_->answers;
    answer_->result = std::move(result);
    answer_->error = std::move(error);
    answer_->thread = std::this_thread::get_id();
    answer_->changed.notify_all();
  }
  std::shared_ptr<Answer> answer_;
  std::function<void()> before_;
};

// Stands for the remote web app's answer; the real client is exercised on loopback in
// the runtime suite. It answers from a thread of its own, as the real worker does.
class AnsweringClient : public runtime::KioskHttpClient {
 public:
  explicit AnsweringClient(runtime::HttpOutcome outcome) : outcome_(std::move(outcome)) {}
  void get(std::string url, std::function<void(runtime::HttpOutcome)> done) override {
    {
      std::lock_guard lock(mutex_);
      urls_.push_back(url);
    }
    std::thread([done = std::move(done), outcome = outcome_] {
      std::this_thread::sleep_for(20ms);
      done(outcome);
    }).detach();
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  runtime::HttpOutcome outcome_;
  std::mutex mutex_;
  std::vector<std::string> urls_;
};

runtime::SharedRuntimeState state_with(runtime::ConfigOutcome config,
                                       std::shared_ptr<runtime::KioskHttpClient> client) {
  return std::make_shared<const runtime::RuntimeState>(
      runtime::RuntimeState{std::move(config), std::move(client)});
}

runtime::TouchscreenScan no_devices() {
  return {.device_directory = "/nonexistent/input", .tool = "udevadm", .run_limit = 1000ms};
}

std::shared_ptr<Answer> call(const CommandDispatcher& dispatcher, std::string_view name,
                             std::string_view args = "{}", bool* taken = nullptr) {
  auto answer = std::make_shared<Answer>();
  std::unique_ptr<shell::CommandReply> reply = std::make_unique<RecordingReply>(answer);
  const bool took = dispatcher(name, args, reply);
  if (taken) *taken = took;
  EXPECT_EQ(took, reply == nullptr) << "a taken call moves the reply out, an untaken one keeps it";
  return answer;
}

TEST(CommandDispatcher, ValidConfigurationAnswersEveryCommandInItsJsonForm) {
  auto client = std::make_shared<AnsweringClient>(runtime::HttpStatus{302});
  const CommandDispatcher dispatcher(
      state_with(runtime::DeviceConsoleConfig{"https://h5.example.com/app#/start", true}, client),
      no_devices());

  auto config = call(dispatcher, "get_device_console_config");
  ASSERT_TRUE(config->wait());
  EXPECT_EQ(config->result, R"({"webAppUrl":"https://h5.example.com/app#/start","touchRequired":true})");

  auto touch = call(dispatcher, "probe_touchscreen");
  ASSERT_TRUE(touch->wait());
  EXPECT_EQ(touch->result,
            R"({"status":"fail","code":"touch_missing","message":"未识别到触摸屏，请检查 USB 数据线和供电"})");

  auto web = call(dispatcher, "probe_web_app");
  ASSERT_TRUE(web->wait());
  EXPECT_EQ(web->result,
            R"({"status":"pass","code":"web_app_reachable","message":"远端系统可访问（HTTP 302）"})");
  EXPECT_NE(web->thread, std::this_thread::get_id()) << "the probe must not answer on the UI thread";
  EXPECT_EQ(client->urls(), std::vector<std::string>{"https://h5.example.com/app#/start"});
}

TEST(CommandDispatcher, ConfigurationErrorRejectsAllThreeWithTheSameTextAndSendsNothing) {
  auto client = std::make_shared<AnsweringClient>(runtime::HttpStatus{200});
  const CommandDispatcher dispatcher(
      state_with(runtime::ConfigError{"NIMBRA_WEB_APP_URL is not configured"}, client), no_devices());
  for (const auto name : {"get_device_console_config", "probe_web_app", "probe_touchscreen"}) {
    SCOPED_TRACE(name);
    auto answer = call(dispatcher, name);
    ASSERT_TRUE(answer->wait());
    EXPECT_FALSE(answer->result);
    EXPECT_EQ(answer->error, "NIMBRA_WEB_APP_URL is not configured");
  }
  EXPECT_TRUE(client->urls().empty());
}

TEST(CommandDispatcher, UnknownOrMiscasedNamesAreNotTaken) {
  const CommandDispatcher dispatcher(
      state_with(runtime::DeviceConsoleConfig{"https://h5.example.com/", false}, nullptr),
      no_devices());
  using namespace std::string_view_literals;
  for (const std::string_view name :
       {""sv, "Get_Device_Console_Config"sv, "PROBE_WEB_APP"sv, "probe_touchscreen "sv, "probe"sv,
        "get_device_console_config\0x"sv, "plugin:window|close"sv, "__proto__"sv}) {
    SCOPED_TRACE(::testing::Message() << '"' << name << '"');
    bool taken = true;
    auto answer = call(dispatcher, name, "{}", &taken);
    EXPECT_FALSE(taken);
    EXPECT_EQ(answer->answers, 0);
  }
}

TEST(CommandDispatcher, ArgumentsChangeNothing) {
  const CommandDispatcher dispatcher(
      state_with(runtime::DeviceConsoleConfig{"https://h5.example.com/", false}, nullptr),
      no_devices());
  for (const std::string_view args :
       {"", "{}", R"({"webAppUrl":"https://evil.example/"})", "null", "[1,2]", "not json {",
        R"({"touchRequired":true})"}) {
    SCOPED_TRACE(args);
    auto config = call(dispatcher, "get_device_console_config", args);
    ASSERT_TRUE(config->wait());
    EXPECT_EQ(config->result, R"({"webAppUrl":"https://h5.example.com/","touchRequired":false})");
    auto touch = call(dispatcher, "probe_touchscreen", args);
    ASSERT_TRUE(touch->wait());
    EXPECT_EQ(touch->result,
              R"({"status":"pass","code":"touch_optional","message":"当前部署未强制要求触摸屏"})");
  }
}

TEST(CommandDispatcher, OverlappingWebAppProbesEachGetTheirOwnReply) {
  auto client = std::make_shared<AnsweringClient>(runtime::HttpFailure{
      "error sending request for url (https://h5.example.com/)"});
  const CommandDispatcher dispatcher(
      state_with(runtime::DeviceConsoleConfig{"https://h5.example.com/", false}, client),
      no_devices());
  std::vector<std::shared_ptr<Answer>> answers;
  for (int i = 0; i < 8; ++i) answers.push_back(call(dispatcher, "probe_web_app"));
  for (auto& answer : answers) {
    ASSERT_TRUE(answer->wait());
    std::lock_guard lock(answer->mutex);
    EXPECT_EQ(answer->answers, 1);
    EXPECT_EQ(answer->result,
              R"json({"status":"fail","code":"web_app_unreachable","message":"无法访问远端系统：error sending request for url (https://h5.example.com/)"})json");
  }
  EXPECT_EQ(client->urls().size(), 8u);
}

// Stands for the window's switch of drawing mode: records what it was asked, and in what
// order against the page's answers.
class RecordingModeSwitch : public shell::NextPageRendering {
 public:
  void prepare_for_other_page() override { record("prepare"); }
  void keep_shown_page_mode() override { record("keep"); }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  void record(std::string what) {
    std::lock_guard lock(mutex_);
    asked_.push_back(std::move(what));
  }
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

// What the web app probe's answer does to the window's drawing mode, asked before the page
// hears the answer (a green self-check must find the web app's mode already asked for). The
// self-check asks for the touchscreen before the web app; the boot screen's network check
// asks for the web app alone, and its pass changes nothing.
TEST(CommandDispatcher, TheWebAppProbesAnswerSetsTheModeAheadOfTheHandOff) {
  const shell::PageRendering automatic{.embedded_page_composited = false,
                                       .other_pages_composited = true};
  struct Case {
    const char* name;
    runtime::ConfigOutcome config;
    runtime::HttpOutcome web_app;
    std::vector<std::string> calls;  // the page's calls; the last is probe_web_app
    bool connected;
    std::vector<std::string> asked;
  };
  const runtime::DeviceConsoleConfig valid{"https://h5.example.com/", false};
  const std::vector<std::string> self_check{"probe_touchscreen", "get_device_console_config",
                                            "probe_web_app"};
  const std::vector<std::string> boot{"get_device_console_config", "probe_web_app"};
  // The touchscreen asked once, then the web app twice: only the first probe is the round's.
  const std::vector<std::string> twice{"probe_touchscreen", "probe_web_app", "probe_web_app"};
  const Case cases[] = {
      {"self-check, reachable", valid, runtime::HttpStatus{200}, self_check, true, {"prepare"}},
      {"self-check, unreachable", valid, runtime::HttpFailure{"connection refused"}, self_check,
       true, {"keep"}},
      {"boot, reachable", valid, runtime::HttpStatus{200}, boot, true, {}},
      {"boot, unreachable", valid, runtime::HttpFailure{"connection refused"}, boot, true,
       {"keep"}},
      {"a second probe after one touchscreen call", valid, runtime::HttpStatus{200}, twice, true,
       {"prepare"}},
      {"configuration error", runtime::ConfigError{"NIMBRA_WEB_APP_URL is not configured"},
       runtime::HttpStatus{200}, self_check, true, {}},
      // A probe answered before the setup step made the web view.
      {"no view yet", valid, runtime::HttpStatus{200}, self_check, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = std::make_shared<RecordingModeSwitch>();
    auto mode_ahead = std::make_shared<ModeAheadOfHandOff>(automatic);
    if (c.connected) mode_ahead->connect(view);
    const CommandDispatcher dispatcher(
        state_with(c.config, std::make_shared<AnsweringClient>(c.web_app)), no_devices(),
        mode_ahead);
    std::vector<std::string> asked_before_answer;
    for (const std::string& name : c.calls) {
      auto answer = std::make_shared<Answer>();
      std::unique_ptr<shell::CommandReply> reply = std::make_unique<RecordingReply>(
          answer, [&] { asked_before_answer = view->asked(); });
      ASSERT_TRUE(dispatcher(name, "{}", reply)) << name;
      ASSERT_TRUE(answer->wait()) << name;
      if (&name == &c.calls.back()) {
        EXPECT_EQ(asked_before_answer, c.asked);
      }
    }
    EXPECT_EQ(view->asked(), c.asked);
  }
}

// Without a GPU the web app is painted straight like the console page: a green self-check
// changes nothing, until the web app has drawn CSS 3D and been switched; from then on the
// ready screen is prepared for it as for a web app composited from the start.
TEST(CommandDispatcher, AWebAppSwitchedForCss3dIsPreparedForFromThenOn) {
  const shell::PageRendering watched{.embedded_page_composited = false,
                                     .other_pages_composited = false,
                                     .other_pages_composited_on_3d = true};
  const runtime::DeviceConsoleConfig valid{"https://h5.example.com/", false};
  auto view = std::make_shared<RecordingModeSwitch>();
  auto mode_ahead = std::make_shared<ModeAheadOfHandOff>(watched);
  mode_ahead->connect(view);
  const CommandDispatcher dispatcher(
      state_with(valid, std::make_shared<AnsweringClient>(runtime::HttpStatus{200})), no_devices(),
      mode_ahead);
  const auto self_check = [&] {
    for (const char* name : {"probe_touchscreen", "probe_web_app"}) {
      auto answer = std::make_shared<Answer>();
      std::unique_ptr<shell::CommandReply> reply = std::make_unique<RecordingReply>(answer, [] {});
      ASSERT_TRUE(dispatcher(name, "{}", reply)) << name;
      ASSERT_TRUE(answer->wait()) << name;
    }
  };
  self_check();
  EXPECT_EQ(view->asked(), std::vector<std::string>{});
  mode_ahead->web_app_composited();
  self_check();
  EXPECT_EQ(view->asked(), std::vector<std::string>{"prepare"});
}

}  // namespace
}  // namespace nimbra::lib
