// Domain to ASCII against the web-platform-tests cases derived from Unicode's
// IdnaTestV2: every case goes through the whole parser as https://<input>/x.
// Cases that Debian's ICU cannot meet are listed, with the reason, in
// data/idna_known_failures.json; a listed case that starts to pass is reported too, so
// the list never outlives the ICU it describes.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "url/url.h"
#include "url_test_data.h"

namespace nimbra::url {
namespace {

// What the test harness of the data does: characters that would end the host are
// percent-encoded, so the whole input reaches the host parser.
std::string encode_host_ending(std::string_view input) {
  std::string out;
  for (char c : input) {
    switch (c) {
      case '/':
        out += "%2F";
        break;
      case ':':
        out += "%3A";
        break;
      case '?':
        out += "%3F";
        break;
      case '#':
        out += "%23";
        break;
      case '\\':
        out += "%5C";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string escaped(std::string_view s) {
  return nlohmann::json(s).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

TEST(IdnaData, EveryCaseMatchesOrIsAKnownIcuLimit) {
  std::map<std::string, std::string> known;
  const auto known_file = testing::read_json("idna_known_failures.json");
  for (const auto& entry : known_file["cases"]) {
    known[entry["input"].get<std::string>()] = entry["reason"].get<std::string>();
  }

  std::ostringstream unexpected, stale;
  int compared = 0, known_seen = 0;
  for (const auto& c : testing::read_json("IdnaTestV2.json")) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    if (input.empty()) continue;  // the data's own harness skips it
    ++compared;
    const auto u = parse("https://" + encode_host_ending(input) + "/x");
    std::string expected = "failure", actual = "failure";
    if (c["output"].is_string()) expected = "https://" + c["output"].get<std::string>() + "/x";
    if (u) actual = u->href();
    const bool ok = expected == actual &&
                    (!u || (u->host() == c["output"].get<std::string>() && u->pathname() == "/x"));
    const auto listed = known.find(input);
    if (listed != known.end()) {
      ++known_seen;
      if (ok) stale << "  " << escaped(input) << " passes now (" << listed->second << ")\n";
    } else if (!ok) {
      unexpected << "  input " << escaped(input) << ": expected " << escaped(expected) << ", got "
                 << escaped(actual) << "\n";
    }
  }
  EXPECT_GT(compared, 0) << "no cases read";
  EXPECT_EQ(known_seen, static_cast<int>(known.size())) << "a listed case is not in the data";
  EXPECT_TRUE(unexpected.str().empty()) << "failing cases:\n" << unexpected.str();
  EXPECT_TRUE(stale.str().empty()) << "listed as known failures but passing:\n" << stale.str();
}

}  // namespace
}  // namespace nimbra::url
