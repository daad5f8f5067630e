/*
 * Answers a request path with an asset from the application's built-in table, unpacked from
 * brotli, plus a content security policy when it is an HTML page. The path is decoded and tried
 * against the table's keys in a fixed order that ends at the start page, so an unknown path gets
 * that page rather than an error. Nothing is cached: each request searches and decompresses anew.
 */
#include "shell/asset_scheme.h"

#include <brotli/decode.h>
#include <glib.h>

#include <memory>

namespace nimbra::shell {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `path`; byte sequences that are not UTF-8 become U+FFFD, so a hostile
// path can only ever miss the table and fall back to the start page.
std::string percent_decode(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // Decodes in one pass, so %2541 becomes %41 and not A; an incomplete or non-hex escape stays
    // as written.
    if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2])));
      i += 2;
    } else {
      bytes.push_back(path[i]);
    }
  }
  std::unique_ptr<gchar, decltype(&g_free)> valid(
      g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())), g_free);
  return valid.get();
}

const EmbeddedAsset* find(const AppDefinition& app, std::string_view key) {
  for (const auto& asset : app.assets) {
    if (asset.key == key) return &asset;
  }
  return nullptr;
}

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> input) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string output;
  size_t available_in = input.size();
  const std::uint8_t* next_in = input.data();
  for (;;) {
    std::uint8_t buffer[16384];
    size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    // The decoder itself moves `next_in` and `available_in` on, so they live outside the loop
    // while the buffer is reused from its start each round. All input is offered at once, which is
    // why a request for more means the stream was cut short.
    const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                      &available_out, &next_out, nullptr);
    output.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return output;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // corrupt or truncated stream
  }
}

}  // namespace

std::string content_security_policy_for(const AppDefinition& app, const EmbeddedAsset& asset) {
  std::string policy;
  for (const auto& directive : app.content_security_policy) {
    if (!policy.empty()) policy += "; ";
    policy += directive.name;
    for (const auto source : directive.sources) {
      policy += ' ';
      policy += source;
    }
    // Our shell's bridge lives in user scripts, which the page's policy does not govern,
    // so the only source added here is the page's own script hash.
    if (directive.name == "script-src" && !asset.script_hash.empty()) {
      policy += ' ';
      policy += asset.script_hash;
    }
  }
  return policy;
}

std::optional<AssetAnswer> serve_asset(const AppDefinition& app, std::string_view request_path) {
  // Only one slash goes, and before decoding: "/about/" becomes "/about", while "/" becomes empty
  // and so index.html below.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  path = path.empty() ? "index.html" : path.substr(1);

  const std::string key = "/" + path;
  // "/about" is tried as itself, then as "/about.html" and "/about/index.html", so an exact key
  // wins.
  const EmbeddedAsset* asset = find(app, key);
  if (!asset) asset = find(app, key + ".html");
  if (!asset) asset = find(app, key + "/index.html");
  if (!asset) asset = find(app, "/index.html");
  if (!asset) return std::nullopt;

  auto body = brotli_decode(asset->brotli);
  if (!body) return std::nullopt;
  AssetAnswer answer{std::move(*body), asset->content_type, std::nullopt};
  // Judged by the key found, not the path asked for, so "/about" served from "/about.html" carries
  // the policy too.
  if (asset->key.ends_with(".html")) {
    answer.content_security_policy = content_security_policy_for(app, *asset);
  }
  return answer;
}

}  // namespace nimbra::shell
