// UTF-8 well-formedness, as the Encoding Standard's decoder sees it.
//
// The parser works on code points. Callers hand it bytes (an env file, a page call), so
// ill-formed sequences are first replaced by U+FFFD exactly as a browser decoding the same
// bytes would, which keeps our serialisation equal to the web engine's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbra::url {

// Length of the well-formed sequence starting at in[i], or 0 when it is ill-formed; then
// `skip` is the maximal subpart that one U+FFFD replaces.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view in, std::size_t i,
                                               std::size_t& skip) noexcept;

[[nodiscard]] bool is_well_formed_utf8(std::string_view in) noexcept;

// Appends `in` with every ill-formed subsequence replaced by U+FFFD.
void append_utf8_replacing_errors(std::string& out, std::string_view in);

}  // namespace nimbra::url
