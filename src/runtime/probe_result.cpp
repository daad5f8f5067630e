#include "runtime/probe_result.h"

#include <nlohmann/json.hpp>

namespace nimbra::runtime {

std::string to_json(const WebAppProbe& probe) {
  nlohmann::ordered_json json;
  json["status"] = probe.status;
  json["code"] = probe.code;
  json["message"] = probe.message;
  // A message carries outside text (the request URL); bad UTF-8 there must not throw.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace nimbra::runtime
