// The console's answers to its control interface with a fake page: who may do what, what each
// control does to the page, the journal line of each, and the status as the page shows it.
#include "lib/console_control.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

namespace nimbra::lib {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Records the two steering calls by name. The probe of the web process is answered at once, and
// delayed work is dropped, so no timer can act during a test.
struct FakeControl final : shell::PageControl {
  std::vector<std::string> calls;
  void load_start_page() override { calls.emplace_back("load_start_page"); }
  void terminate_web_process() override { calls.emplace_back("terminate_web_process"); }
  void ask_web_process(std::function<void()> answered) override { answered(); }
  void after(std::chrono::milliseconds, std::function<void()>) override {}
};

struct FakePage final : shell::ControlledPage {
  std::string shown = "nimbra://localhost/index.html";
  // Empty stands for a page that gave no reading.
  std::optional<std::string> reading;
  std::vector<std::string> calls;
  std::string uri() override { return shown; }
  std::optional<std::chrono::system_clock::time_point> shown_since() override {
    // A fixed moment, 22 seconds after the start time given in Subject; the status test expects it
    // back as 23:55:22Z.
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'797'551'722));
  }
  void reload() override { calls.emplace_back("reload"); }
  // Answers before returning, as read_console_page does, so both calls are complete by the time
  // handle() returns to them.
  void snapshot_png(std::function<void(std::optional<std::string>)> done) override {
    calls.emplace_back("snapshot");
    done(std::string("png"));
  }
  void read_console_page(std::string,
                         std::function<void(std::optional<std::string>)> done) override {
    calls.emplace_back("read");
    done(reading);
  }
};

// Builds a real ConsoleControl around the fakes. The control and page are shared with it, so a
// test can change what the page shows and read the calls afterwards. The callbacks capture this,
// so a Subject must stay where it was made.
struct Subject {
  std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
  std::shared_ptr<FakePage> page = std::make_shared<FakePage>();
  std::vector<std::string> journal;
  std::vector<bool> switched;
  std::shared_ptr<ConsoleControl> console;

  std::optional<gid_t> admin_group;

  // The default group 990 is the one kAdmin carries. The facts get a function that reads
  // admin_group, not its value, so a test can change it later.
  explicit Subject(std::optional<gid_t> group = 990) : admin_group(group) {
    // The recovery is real too, but its two callbacks do nothing, so the journal holds only the
    // console's own lines.
    auto recovery = std::make_shared<page_recovery::PageRecovery>(
        control, [](const char*, int) {}, [](const std::string&) {});
    ConsoleFacts facts{
        .version = "0.2.4",
        .started = std::chrono::system_clock::time_point(std::chrono::seconds(1'797'551'700)),
        .rendering = {},
        .store = {"", ""},
        .admin_group = [this] { return admin_group; },
        .inspector_until = std::nullopt,
        .inspector_listens = nullptr,
        .web_app_origin = "https://app.example.cn",
        .compositing_for_3d = nullptr,
    };
    console = std::make_shared<ConsoleControl>(
        facts, control, page, recovery, std::nullopt,
        [this](bool on) -> tl::expected<std::string, std::string> {
          // Notes the wanted state without switching anything; the returned text travels back as
          // the reply.
          switched.push_back(on);
          return std::string("switched");
        },
        [this](const std::string& line) { journal.push_back(line); });
  }

  // Turns the callback answer into a return value, whether it comes at once or from another
  // thread. set_value throws on a second answer.
  shell::ControlReply call(shell::ControlCaller caller, shell::ControlRequest request) {
    std::promise<shell::ControlReply> reply;
    auto answered = reply.get_future();
    console->handle(caller, request,
                    [&reply](shell::ControlReply r) { reply.set_value(std::move(r)); });
    if (answered.wait_for(10s) != std::future_status::ready) {
      // Marked as not refused, so a missing answer can't pass for a refusal in the tests below.
      return shell::ControlError{false, "no answer"};
    }
    return answered.get();
  }
};

const shell::ControlCaller kRoot{0, {0}};
// Let in by the second entry of its group list, 990; its uid gives it no rights. kOther has the
// same shape, but its groups don't include 990.
const shell::ControlCaller kAdmin{54321, {54321, 990}};
const shell::ControlCaller kOther{54322, {54322, 27}};

TEST(ConsoleControlAnswers, OnlyRootAndTheAdminGroupSteerAndEachControlIsOneLine) {
  using shell::ControlMethod;
  // An allowed status isn't in this table because it writes no journal line, while each row here
  // expects exactly one. A refused status does write one, so it is listed.
  const struct {
    shell::ControlCaller caller;
    shell::ControlRequest request;
    bool refused;
    std::vector<std::string> page_calls;
    std::vector<std::string> control_calls;
  } cases[] = {
      {kRoot, {ControlMethod::reload}, false, {"reload"}, {}},
      {kAdmin, {ControlMethod::reload}, false, {"reload"}, {}},
      {kAdmin, {ControlMethod::home}, false, {}, {"load_start_page"}},
      {kAdmin, {ControlMethod::screenshot}, false, {"snapshot"}, {}},
      {kOther, {ControlMethod::reload}, true, {}, {}},
      {kOther, {ControlMethod::home}, true, {}, {}},
      {kOther, {ControlMethod::screenshot}, true, {}, {}},
      {kOther, {ControlMethod::status}, true, {}, {}},
      {kOther, {ControlMethod::set_inspector, true}, true, {}, {}},
  };
  for (const auto& c : cases) {
    Subject s;
    const auto reply = s.call(c.caller, c.request);
    const auto* error = std::get_if<shell::ControlError>(&reply);
    const std::string what = "uid " + std::to_string(c.caller.uid) + " method " +
                             std::to_string(static_cast<int>(c.request.method));
    // A plain failure is an error as well, so the flag is checked too: only a real refusal counts
    // as one.
    EXPECT_EQ(error != nullptr && error->refused, c.refused) << what;
    EXPECT_EQ(s.page->calls, c.page_calls) << what;
    EXPECT_EQ(s.control->calls, c.control_calls) << what;
    // Also covers the refused set_inspector row: the switch must not have been reached.
    EXPECT_TRUE(s.switched.empty()) << what;
    ASSERT_EQ(s.journal.size(), 1U) << what;
    EXPECT_TRUE(s.journal[0].starts_with(c.refused ? "control refused: uid " : "control: uid "))
        << s.journal[0];
  }
  // With no admin group at all, kAdmin's 990 matches nothing and is turned away, while root still
  // gets through.
  Subject no_group(std::nullopt);
  EXPECT_TRUE(std::holds_alternative<shell::ControlError>(
      no_group.call(kAdmin, {shell::ControlMethod::reload})));
  EXPECT_TRUE(no_group.page->calls.empty());
  EXPECT_FALSE(std::holds_alternative<shell::ControlError>(
      no_group.call(kRoot, {shell::ControlMethod::reload})));
}

TEST(ConsoleControlAnswers, ScreenshotBytesAndTheInspectorSwitchGoBack) {
  Subject s;
  const auto shot = s.call(kAdmin, {shell::ControlMethod::screenshot});
  ASSERT_TRUE(std::holds_alternative<shell::ControlBytes>(shot));
  EXPECT_EQ(std::get<shell::ControlBytes>(shot).bytes, "png");
  // The second value is the wanted state, which must reach the switch as true and the journal as
  // "on".
  const auto on = s.call(kAdmin, {shell::ControlMethod::set_inspector, true});
  ASSERT_TRUE(std::holds_alternative<shell::ControlText>(on));
  EXPECT_EQ(s.switched, std::vector<bool>{true});
  EXPECT_EQ(s.journal.back(), "control: uid 54321 asked for inspector on");
}

// A status is only looked at: no journal line. The console page's reading fills the screen
// and the rows; the web app is never read, and its query never shown.
TEST(ConsoleControlAnswers, StatusTellsThePageWithoutItsSecrets) {
  Subject s;
  // Here since is in milliseconds: 1797551730123 is 23:55:30.123, and the status gives whole
  // seconds, 23:55:30Z.
  s.page->reading =
      R"({"phase":"active","since":1797551730123,"checks":[{"id":"camera","status":"fail","code":"camera_missing"}]})";
  auto reply = s.call(kRoot, {shell::ControlMethod::status});
  ASSERT_TRUE(std::holds_alternative<shell::ControlText>(reply));
  json status = json::parse(std::get<shell::ControlText>(reply).text);
  EXPECT_EQ(status["screen"], "self-check");
  EXPECT_EQ(status["screenSince"], "2026-12-17T23:55:30Z");
  EXPECT_EQ(status["checks"][0]["code"], "camera_missing");
  EXPECT_EQ(status["version"], "0.2.4");
  EXPECT_TRUE(s.journal.empty());

  // Forgets the read made for the first status, so the check at the end sees only what the second
  // one did.
  s.page->calls.clear();
  s.page->shown = "https://h5.example/station?token=s3cr3t#x";
  reply = s.call(kRoot, {shell::ControlMethod::status});
  ASSERT_TRUE(std::holds_alternative<shell::ControlText>(reply));
  const std::string text = std::get<shell::ControlText>(reply).text;
  status = json::parse(text);
  EXPECT_EQ(status["screen"], "web-app");
  // With no reading to take a time from, this comes from shown_since(): 1797551722 ends in :22,
  // not the :30 of the console page.
  EXPECT_EQ(status["screenSince"], "2026-12-17T23:55:22Z");
  EXPECT_EQ(status["page"], "https://h5.example/station");
  EXPECT_EQ(status["webAppOrigin"], "https://app.example.cn");
  // Searches the whole answer, not just the page field, so the token can't slip out through
  // another one.
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  // The fake still holds the camera row from before, so empty checks show that the old reading
  // isn't used for the web app.
  EXPECT_TRUE(status["checks"].empty());
  EXPECT_TRUE(s.page->calls.empty()) << "the web app was run something";
  EXPECT_TRUE(s.journal.empty());
}

// The admin group made after the console started (the package's install, a site's own
// groupadd): its members are let in at their next call, without a restart.
TEST(ConsoleControlAnswers, AGroupMadeAfterTheStartCountsAtOnce) {
  Subject s(std::nullopt);
  const auto before = s.call(kAdmin, {shell::ControlMethod::reload});
  ASSERT_TRUE(std::holds_alternative<shell::ControlError>(before));
  EXPECT_TRUE(std::get<shell::ControlError>(before).refused);
  // Only the value changes; the same console object must see it at its next call, so the group
  // can't be remembered from the first one.
  s.admin_group = 990;
  EXPECT_TRUE(
      std::holds_alternative<shell::ControlDone>(s.call(kAdmin, {shell::ControlMethod::reload})));
  EXPECT_EQ(s.page->calls, std::vector<std::string>{"reload"});
}

// What the page and the device service put in its rows may be anything: the status is still
// an answer, with JSON the tool reads, and the console goes on.
TEST(ConsoleControlAnswers, StatusOfAnyPageTextIsAnAnswer) {
  std::string chinese;
  // Each character takes three bytes, so a field is 66 bytes long. A cut by bytes, say at 64,
  // would fall inside the 22nd character, which starts after byte 63, and leave broken UTF-8.
  for (int i = 0; i < 22; ++i) chinese += "\xe8\x87\xaa";  // 自
  // The bad bytes are wrong in different ways: \xff never occurs in UTF-8, and \xc3 must be
  // followed by a continuation byte, which \x28 is not. The long address has 1 << 20, or 1048576,
  // letters after its host.
  const struct {
    const char* what;
    std::optional<std::string> reading;
    std::string uri;
  } cases[] = {
      {"22 Chinese characters in each field",
       json{{"phase", "active"},
            {"checks", {{{"id", chinese}, {"status", chinese}, {"code", chinese}}}}}
           .dump(),
       "nimbra://localhost/index.html"},
      {"no reading", std::nullopt, "nimbra://localhost/index.html"},
      {"not JSON", std::string("{\"phase\":"), "nimbra://localhost/index.html"},
      {"a reading that is no UTF-8", std::string("{\"phase\":\"\xff\"}"), "nimbra://localhost/"},
      {"an address of a megabyte", std::nullopt, "https://h5.example/" + std::string(1 << 20, 'a')},
      {"an address that is no URL", std::nullopt, "\xc3\x28 \x01"},
  };
  for (const auto& c : cases) {
    Subject s;
    s.page->reading = c.reading;
    s.page->shown = c.uri;
    const auto reply = s.call(kAdmin, {shell::ControlMethod::status});
    ASSERT_TRUE(std::holds_alternative<shell::ControlText>(reply)) << c.what;
    // Passes the answer through the check in remote_control, so text that merely looks like JSON
    // isn't enough; on failure its own error is printed.
    const auto checked = remote_control::checked_status(std::get<shell::ControlText>(reply).text);
    EXPECT_TRUE(checked) << c.what << ": " << checked.error();
  }
}

}  // namespace
}  // namespace nimbra::lib
