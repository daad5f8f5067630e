// Reads JSON lines {"input": ..., "base": ... or null} on standard input and writes one
// JSON line per input: {"href": ...} or {"failure": true}; with --components also the
// URL API's getters. The differential tests drive it against other URL implementations.

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "url/url.h"

namespace {

nlohmann::json answer(const nlohmann::json& request, bool components) {
  using nimbra::url::parse;
  using nimbra::url::url;
  if (!request.is_object() || !request.contains("input") || !request["input"].is_string()) {
    return {{"error", "expected {\"input\": string, \"base\": string or null}"}};
  }
  std::optional<url> base;
  if (request.contains("base") && request["base"].is_string()) {
    base = parse(request["base"].get<std::string>());
    if (!base) return {{"failure", true}, {"baseFailure", true}};
  }
  const auto u = parse(request["input"].get<std::string>(), base ? &*base : nullptr);
  if (!u) return {{"failure", true}};
  nlohmann::json out = {{"href", u->href()}};
  if (components) {
    out["protocol"] = u->protocol();
    out["username"] = u->username();
    out["password"] = u->password();
    out["host"] = u->host_with_port();
    out["hostname"] = u->host();
    out["port"] = u->port() ? std::to_string(*u->port()) : "";
    out["pathname"] = u->pathname();
    out["search"] = u->search();
    out["hash"] = u->hash();
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool components = argc > 1 && std::string_view(argv[1]) == "--components";
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    const auto request = nlohmann::json::parse(line, nullptr, false);
    const auto reply = request.is_discarded() ? nlohmann::json{{"error", "not JSON"}}
                                              : answer(request, components);
    std::cout << reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  return 0;
}
