// Builds embedded-asset tables at test time, compressed the way the build tool does it.
#pragma once

#include <brotli/encode.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "shell/definition.h"

namespace nimbra::testing {

inline std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // Goes in as the room in the buffer and comes back as the length of the stream, which the resize
  // below cuts the buffer to.
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// Owns the strings and streams an AppDefinition's asset table points into.
class AssetTable {
 public:
  // Each argument is moved into the table before a view of it is taken; a view of the parameter
  // itself would dangle once the call returns.
  void add(std::string key, std::string content_type, std::string_view body,
           std::string script_hash = {}) {
    strings_.push_back(std::move(key));
    const std::string_view k = strings_.back();
    strings_.push_back(std::move(content_type));
    const std::string_view t = strings_.back();
    strings_.push_back(std::move(script_hash));
    const std::string_view h = strings_.back();
    streams_.push_back(brotli(body));
    assets_.push_back({k, t, streams_.back(), h});
  }
  // Stores the stream as given, so a row can hold bytes that brotli() would not produce; its
  // script hash stays empty.
  void add_raw(std::string key, std::string content_type, std::vector<std::uint8_t> stream) {
    strings_.push_back(std::move(key));
    const std::string_view k = strings_.back();
    strings_.push_back(std::move(content_type));
    streams_.push_back(std::move(stream));
    assets_.push_back({k, strings_.back(), streams_.back(), {}});
  }
  // Take the span after the last row is added: another add may move the vector's storage.
  std::span<const shell::EmbeddedAsset> span() const { return assets_; }

 private:
  // Deques, because push_back leaves their existing elements in place; a growing vector would move
  // short strings together with their characters.
  std::deque<std::string> strings_;
  std::deque<std::vector<std::uint8_t>> streams_;
  std::vector<shell::EmbeddedAsset> assets_;
};

}  // namespace nimbra::testing
