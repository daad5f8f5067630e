// configured_value: the environment first, then the env file with its reading rules, and
// every way the env file can be something other than a small settings text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/config.h"
#include "support/env_sandbox.h"

namespace nimbra::runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKey = "NIMBRA_WEB_APP_URL";

std::string describe(const ConfiguredValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return "value: " + *text;
  if (const auto* error = std::get_if<ConfigError>(&value)) return "error: " + error->message;
  return "absent";
}

// A literal with NUL bytes in it, all of them kept.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

std::string value(std::string_view text) {
  return "value: " + std::string(text);
}
const std::string kAbsent = "absent";

class EnvFileTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const auto key : {kWebAppUrlKey, kAllowInsecureHttpKey, kTouchRequiredKey}) {
      env_.unset(std::string(key));
    }
    use_env_file(dir_.path() / "device-console.env");
  }

  void use_env_file(const fs::path& path) { env_.set(std::string(kEnvFileKey), path.string()); }
  fs::path write_env_file(std::string_view bytes) const {
    return dir_.write("device-console.env", bytes);
  }

  test::ScopedEnvironment env_;
  test::TempDirectory dir_;
};

// ---------------------------------------------------------------------------------------
// Reading rules of the env file

struct LineCase {
  std::string_view name;
  std::string file;
  std::string expected;
};
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

class EnvFileLinesTest : public EnvFileTest, public testing::WithParamInterface<LineCase> {};

TEST_P(EnvFileLinesTest, FindsTheValue) {
  static_cast<void>(write_env_file(GetParam().file));
  EXPECT_EQ(describe(configured_value(kKey)), GetParam().expected)
      << "file: " << testing::PrintToString(GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, EnvFileLinesTest,
    testing::Values(
        LineCase{"plain", "NIMBRA_WEB_APP_URL=https://a/", value("https://a/")},
        LineCase{"empty_file", "", kAbsent},
        LineCase{"other_keys_only", "NIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED=1\n", kAbsent},
        LineCase{"no_final_line_ending", "A=1\nNIMBRA_WEB_APP_URL=last", value("last")},
        LineCase{"crlf", "A=1\r\nNIMBRA_WEB_APP_URL=x\r\nB=2\r\n", value("x")},
        LineCase{"carriage_return_inside_value", "NIMBRA_WEB_APP_URL=a\rb\n", value("a\rb")},
        LineCase{"lone_carriage_return_at_end", "NIMBRA_WEB_APP_URL=a\r", value("a")},
        LineCase{"comment_line", "#NIMBRA_WEB_APP_URL=x\n", kAbsent},
        LineCase{"indented_comment_line", "  \t# NIMBRA_WEB_APP_URL=x\nNIMBRA_WEB_APP_URL=y",
                 value("y")},
        LineCase{"blank_lines", "\n   \n\t\r\n\nNIMBRA_WEB_APP_URL=y\n", value("y")},
        LineCase{"line_without_equals", "NIMBRA_WEB_APP_URL\nNIMBRA_WEB_APP_URL=y\n", value("y")},
        LineCase{"key_is_case_sensitive", "nimbra_web_app_url=x\n", kAbsent},
        LineCase{"longer_key_does_not_match", "NIMBRA_WEB_APP_URL_X=x\nNIMBRA_WEB_APP_URLX=y\n",
                 kAbsent},
        LineCase{"space_inside_key_does_not_match", "NIMBRA_WEB_APP URL=x\n", kAbsent},
        LineCase{"export_prefix", "export NIMBRA_WEB_APP_URL=x\n", kAbsent},
        LineCase{"spaces_around_key_and_equals", " \t NIMBRA_WEB_APP_URL \t = \t x \t \n",
                 value("x")},
        LineCase{"unicode_spaces_around", "\u3000NIMBRA_WEB_APP_URL\u00A0=\u2003x\u2028\n",
                 value("x")},
        LineCase{"unicode_space_inside_key", "NIMBRA_WEB_APP\u00A0URL=x\n", kAbsent},
        LineCase{"first_equals_splits", "NIMBRA_WEB_APP_URL = = x\n", value("= x")},
        LineCase{"equals_inside_value", "NIMBRA_WEB_APP_URL=https://a/?q=1&r=2\n",
                 value("https://a/?q=1&r=2")},
        LineCase{"empty_value", "NIMBRA_WEB_APP_URL=\n", value("")},
        LineCase{"blank_value", "NIMBRA_WEB_APP_URL=   \t\n", value("")},
        LineCase{"first_match_wins", "NIMBRA_WEB_APP_URL=first\nNIMBRA_WEB_APP_URL=second\n",
                 value("first")},
        LineCase{"first_match_wins_when_empty", "NIMBRA_WEB_APP_URL=\nNIMBRA_WEB_APP_URL=second\n",
                 value("")},
        LineCase{"double_quotes", "NIMBRA_WEB_APP_URL=\"x\"\n", value("x")},
        LineCase{"single_quotes", "NIMBRA_WEB_APP_URL='x'\n", value("x")},
        LineCase{"unpaired_quote", "NIMBRA_WEB_APP_URL=\"x\n", value("x")},
        LineCase{"mixed_quotes_many", "NIMBRA_WEB_APP_URL='\"'x\"\"'\n", value("x")},
        LineCase{"quotes_inside_stay", "NIMBRA_WEB_APP_URL=\"a\"b'c\"\n", value("a\"b'c")},
        LineCase{"only_quotes", "NIMBRA_WEB_APP_URL=\"\"\n", value("")},
        LineCase{"spaces_inside_quotes_stay", "NIMBRA_WEB_APP_URL=\" x \"\n", value(" x ")},
        LineCase{"hash_after_value_stays", "NIMBRA_WEB_APP_URL=x # note\n", value("x # note")},
        LineCase{"no_variable_expansion", "NIMBRA_WEB_APP_URL=$HOME/${USER}\n",
                 value("$HOME/${USER}")},
        LineCase{"no_escapes", "NIMBRA_WEB_APP_URL=a\\nb\\\"\n", value("a\\nb\\")},
        LineCase{"no_continuation_lines", "NIMBRA_WEB_APP_URL=a\\\nb\n", value("a\\")},
        LineCase{"nul_makes_another_key",
                 bytes("NIMBRA_WEB_APP_URL\0=evil\nNIMBRA_WEB_APP_URL=good\n"), value("good")},
        LineCase{"nul_inside_value", bytes("NIMBRA_WEB_APP_URL=a\0b\n"), value(bytes("a\0b"))},
        LineCase{"chinese_value", "NIMBRA_WEB_APP_URL=https://站点.example/\n",
                 value("https://站点.example/")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The environment comes first

TEST_F(EnvFileTest, EnvironmentValueIsReturnedUnchanged) {
  static_cast<void>(write_env_file("NIMBRA_WEB_APP_URL=from-file\n"));
  env_.set(std::string(kKey), "  'https://a/' ");
  EXPECT_EQ(describe(configured_value(kKey)), value("  'https://a/' "));
}

TEST_F(EnvFileTest, UnusableEnvironmentValuesFallBackToTheFile) {
  static_cast<void>(write_env_file("NIMBRA_WEB_APP_URL=from-file\n"));
  for (const std::string unusable : {"", " ", "\t\r\n", "\u3000\u2028", "https://a/\xc3"}) {
    env_.set(std::string(kKey), unusable);
    EXPECT_EQ(describe(configured_value(kKey)), value("from-file"))
        << "environment value " << testing::PrintToString(unusable);
  }
}

TEST_F(EnvFileTest, FileIsReadAnewForEveryLookup) {
  static_cast<void>(write_env_file("NIMBRA_WEB_APP_URL=one\n"));
  EXPECT_EQ(describe(configured_value(kKey)), value("one"));
  static_cast<void>(write_env_file("NIMBRA_WEB_APP_URL=two\n"));
  EXPECT_EQ(describe(configured_value(kKey)), value("two"));
  fs::remove(dir_.path() / "device-console.env");
  EXPECT_EQ(describe(configured_value(kKey)), kAbsent);
}

TEST_F(EnvFileTest, EmptyEnvFilePathIsUsedAsGivenAndDoesNotExist) {
  env_.set(std::string(kEnvFileKey), "");
  EXPECT_EQ(describe(configured_value(kKey)), kAbsent);
}

TEST_F(EnvFileTest, EnvFilePathIsNotTrimmed) {
  const auto file = write_env_file("NIMBRA_WEB_APP_URL=x\n");
  env_.set(std::string(kEnvFileKey), file.string() + " ");
  EXPECT_EQ(describe(configured_value(kKey)), kAbsent);
}

TEST_F(EnvFileTest, EnvFilePathThatIsNotUtf8MeansTheDefaultPath) {
  if (fs::exists(kDefaultEnvFile)) GTEST_SKIP() << kDefaultEnvFile << " exists on this machine";
  // The path with its invalid byte names an existing directory: using it would be an error.
  const auto odd = dir_.path() / "odd\xff";
  fs::create_directory(odd);
  env_.set(std::string(kEnvFileKey), odd.string());
  EXPECT_EQ(describe(configured_value(kKey)), kAbsent);
}

TEST_F(EnvFileTest, LargeValueFromTheEnvironmentAndTheFile) {
  const std::string url = "https://console.example/" + std::string(100 * 1024, 'p');
  static_cast<void>(write_env_file("NIMBRA_WEB_APP_URL=\"" + url + "\"\n"));
  EXPECT_EQ(describe(configured_value(kKey)), value(url));
  env_.set(std::string(kKey), url);
  EXPECT_EQ(describe(configured_value(kKey)), value(url));
}

// ---------------------------------------------------------------------------------------
// Env files that cannot be read

struct HostileCase {
  std::string_view name;
  // Makes the thing at the env file path (inside `dir`) and returns that path.
  fs::path (*make)(const test::TempDirectory& dir);
  std::string expected;  // "{file}" stands for the path
};
void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kNotUtf8 = "error: could not read {file}: file is not valid UTF-8 text";
const std::string kTooLarge = "error: could not read {file}: file is larger than 1 MiB";

fs::path with_bytes(const test::TempDirectory& dir, std::string_view content) {
  return dir.write("device-console.env", content);
}

const HostileCase kHostileCases[] = {
    {"directory", [](const test::TempDirectory& dir) { return dir.path(); },
     "error: could not read {file}: Is a directory"},
    {"missing_file", [](const test::TempDirectory& dir) { return dir.path() / "nothing-here"; },
     kAbsent},
    {"missing_directory",
     [](const test::TempDirectory& dir) { return dir.path() / "no" / "device-console.env"; },
     kAbsent},
    {"dangling_symlink",
     [](const test::TempDirectory& dir) {
       fs::create_symlink(dir.path() / "nothing-here", dir.path() / "link");
       return dir.path() / "link";
     },
     kAbsent},
    {"symlink_to_settings",
     [](const test::TempDirectory& dir) {
       static_cast<void>(with_bytes(dir, "NIMBRA_WEB_APP_URL=linked\n"));
       fs::create_symlink(dir.path() / "device-console.env", dir.path() / "link");
       return dir.path() / "link";
     },
     "value: linked"},
    {"below_a_regular_file",
     [](const test::TempDirectory& dir) { return with_bytes(dir, "") / "device-console.env"; },
     "error: could not read {file}: Not a directory"},
    {"path_with_spaces_and_chinese",
     [](const test::TempDirectory& dir) {
       fs::create_directory(dir.path() / "设置 目录");
       return dir.path() / "设置 目录";
     },
     "error: could not read {file}: Is a directory"},
    {"invalid_byte",
     [](const test::TempDirectory& dir) { return with_bytes(dir, "NIMBRA_WEB_APP_URL=\xff\n"); },
     kNotUtf8},
    {"invalid_byte_in_comment",
     [](const test::TempDirectory& dir) {
       return with_bytes(dir, "# caf\xe9\nNIMBRA_WEB_APP_URL=x\n");
     },
     kNotUtf8},
    {"latin1_text", [](const test::TempDirectory& dir) { return with_bytes(dir, "A=\xe9t\xe9\n"); },
     kNotUtf8},
    {"overlong_slash",
     [](const test::TempDirectory& dir) { return with_bytes(dir, "A=\xc0\xaf\n"); }, kNotUtf8},
    {"encoded_surrogate",
     [](const test::TempDirectory& dir) { return with_bytes(dir, "A=\xed\xa0\x80\n"); }, kNotUtf8},
    {"past_last_code_point",
     [](const test::TempDirectory& dir) { return with_bytes(dir, "A=\xf4\x90\x80\x80\n"); },
     kNotUtf8},
    {"cut_off_sequence_at_end",
     [](const test::TempDirectory& dir) { return with_bytes(dir, "A=\xe4\xb8"); }, kNotUtf8},
    {"utf16_text",
     [](const test::TempDirectory& dir) {
       return with_bytes(dir, bytes("\xff\xfe"
                                    "A\0=\0x\0"));
     },
     kNotUtf8},
    {"fifo_without_writer",
     [](const test::TempDirectory& dir) {
       const auto path = dir.path() / "fifo";
       if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
       return path;
     },
     kAbsent},
    {"endless_device", [](const test::TempDirectory&) { return fs::path("/dev/zero"); }, kTooLarge},
    {"endless_random_device", [](const test::TempDirectory&) { return fs::path("/dev/urandom"); },
     kTooLarge},
    {"null_device", [](const test::TempDirectory&) { return fs::path("/dev/null"); }, kAbsent},
    {"symlink_to_null_device",
     [](const test::TempDirectory& dir) {
       fs::create_symlink("/dev/null", dir.path() / "link");
       return dir.path() / "link";
     },
     kAbsent},
    {"unix_socket",
     [](const test::TempDirectory& dir) {
       const auto path = dir.path() / "socket";
       const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
       sockaddr_un address{};
       address.sun_family = AF_UNIX;
       std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
       if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
         ADD_FAILURE() << "bind failed";
       }
       ::close(fd);
       return path;
     },
     "error: could not read {file}: No such device or address"},
    {"proc_file_reporting_no_size",
     [](const test::TempDirectory&) { return fs::path("/proc/self/maps"); }, kAbsent},
    {"just_over_one_mebibyte",
     [](const test::TempDirectory& dir) {
       return with_bytes(dir, "NIMBRA_WEB_APP_URL=x\n" + std::string((1 << 20) - 20, '#'));
     },
     kTooLarge},
    {"huge_sparse_file",
     [](const test::TempDirectory& dir) {
       const auto path = with_bytes(dir, "NIMBRA_WEB_APP_URL=x\n");
       fs::resize_file(path, std::uintmax_t{8} << 30);
       return path;
     },
     kTooLarge},
    {"exactly_one_mebibyte",
     [](const test::TempDirectory& dir) {
       const std::string line = "NIMBRA_WEB_APP_URL=at-the-end";
       return with_bytes(dir, std::string((1 << 20) - line.size() - 1, '\n') + '\n' + line);
     },
     "value: at-the-end"},
};

class HostileEnvFileTest : public EnvFileTest, public testing::WithParamInterface<HostileCase> {};

// Each lookup runs in a child process under a bound, so that a read that blocks or never
// ends fails the case instead of hanging the suite.
TEST_P(HostileEnvFileTest, GivesAClearResult) {
  const auto& c = GetParam();
  const fs::path path = c.make(dir_);
  use_env_file(path);
  const auto answer = test::run_in_child([] { return describe(configured_value(kKey)); });

  std::string expected = c.expected;
  if (const auto at = expected.find("{file}"); at != std::string::npos) {
    expected.replace(at, 6, path.string());
  }
  ASSERT_TRUE(answer.has_value()) << "the lookup hung or crashed on " << path;
  EXPECT_EQ(*answer, expected);
}

INSTANTIATE_TEST_SUITE_P(Files, HostileEnvFileTest, testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FifoWriterCase {
  const char* name;
  std::string written;  // by a writer that keeps its end open
};

// A FIFO whose writer is still there has not said its last word: waiting for it could hold
// up the start-up for ever, so the lookup answers at once with what the system says.
TEST_F(EnvFileTest, FifoWithAWriterStillAttachedIsAnErrorNotAWait) {
  const std::vector<FifoWriterCase> cases = {
      {"writer that never writes", ""},
      {"writer that wrote a whole line and stays", "NIMBRA_WEB_APP_URL=https://a/\n"},
  };
  for (const FifoWriterCase& row : cases) {
    const fs::path path = dir_.path() / "fifo";
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << row.name;
    // Read and write ends at once: opening never waits and the pipe keeps a writer.
    const int writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0) << row.name;
    ASSERT_EQ(::write(writer, row.written.data(), row.written.size()),
              static_cast<ssize_t>(row.written.size()))
        << row.name;
    use_env_file(path);
    const auto answer = test::run_in_child([] { return describe(configured_value(kKey)); });
    ::close(writer);
    ASSERT_TRUE(answer.has_value()) << row.name << ": the lookup hung";
    EXPECT_EQ(*answer,
              "error: could not read " + path.string() + ": Resource temporarily unavailable")
        << row.name;
  }
}

TEST_F(EnvFileTest, FileWithoutReadPermission) {
  const auto file = write_env_file("NIMBRA_WEB_APP_URL=secret\n");
  fs::permissions(file, fs::perms::none);
  fs::permissions(dir_.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // Root reads any file, so as root the lookup runs as the unprivileged user "nobody".
  const bool as_root = ::geteuid() == 0;
  const auto answer = test::run_in_child([as_root]() -> std::string {
    if (as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return "could not drop root";
    return describe(configured_value(kKey));
  });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "error: could not read " + file.string() + ": Permission denied");
}

}  // namespace
}  // namespace nimbra::runtime
