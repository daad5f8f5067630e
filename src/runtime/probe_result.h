// The result both native probes hand to the page: three texts, in this member order.
#pragma once

#include <string>

namespace nimbra::runtime {

struct WebAppProbe {
  std::string status;  // "pass" or "fail"
  std::string code;
  std::string message;
  friend bool operator==(const WebAppProbe&, const WebAppProbe&) = default;
};

// JSON text with the members in the fixed order status, code, message.
[[nodiscard]] std::string to_json(const WebAppProbe& probe);

}  // namespace nimbra::runtime
