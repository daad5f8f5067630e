// Loading the URL conformance data files (the web-platform-tests format) for the tests
// and the command-line tool.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::url::testing {

inline std::string data_path(std::string_view file) {
  return std::string(NIMBRA_SOURCE_DIR) + "/tests/url/data/" + std::string(file);
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// JSON text may carry lone UTF-16 surrogates as \u escapes (JavaScript strings allow
// them, UTF-8 cannot hold them). JavaScript's URL API turns each into U+FFFD before
// parsing, so we do the same before the JSON reader refuses them.
inline std::string replace_lone_surrogate_escapes(std::string_view text) {
  const auto surrogate_at = [&](std::size_t i, char lo, char hi) {
    return i + 6 <= text.size() && text[i] == '\\' && text[i + 1] == 'u' &&
           (text[i + 2] == 'd' || text[i + 2] == 'D') &&
           std::tolower(static_cast<unsigned char>(text[i + 3])) >= lo &&
           std::tolower(static_cast<unsigned char>(text[i + 3])) <= hi;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    if (surrogate_at(i, '8', 'b')) {
      if (surrogate_at(i + 6, 'c', 'f')) {
        out.append(text.substr(i, 12));
        i += 12;
      } else {
        out.append("\\ufffd");
        i += 6;
      }
    } else if (surrogate_at(i, 'c', 'f')) {
      out.append("\\ufffd");
      i += 6;
    } else {
      out.append(text.substr(i, 2));  // any other escape, "\\\\" included
      i += 2;
    }
  }
  return out;
}

inline nlohmann::json read_json(std::string_view file) {
  return nlohmann::json::parse(replace_lone_surrogate_escapes(read_text(data_path(file))));
}

struct url_case {
  std::size_t index = 0;  // position among the cases of its file, comments not counted
  nlohmann::json data;
};

// The case objects of a urltestdata-format file; comment strings are skipped.
inline std::vector<url_case> read_url_cases(std::string_view file) {
  std::vector<url_case> cases;
  for (auto& element : read_json(file)) {
    if (element.is_object()) cases.push_back({cases.size(), std::move(element)});
  }
  return cases;
}

}  // namespace nimbra::url::testing
