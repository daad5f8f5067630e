// The basic URL parser (no state override), writing the serialisation as it goes.
//
// The Standard's parser fills a record and serialises it at the end. Every component is
// produced in serialisation order, so this one appends straight to the output string
// and keeps offsets instead: one allocation per URL. Where the Standard drops something
// it already produced (a dot segment, a base URL's query) the output is cut back.

#include <algorithm>
#include <array>
#include <cstddef>

#include "url/host.h"
#include "url/percent_encode.h"
#include "url/url.h"
#include "url/utf8.h"

namespace nimbra::url {
namespace {

// Input bytes are read as 0 to 255, so -1 cannot be mistaken for one; a NUL byte in the input is
// not the end.
constexpr int eof = -1;

// The step the parser is at. The scheme states choose between a relative, authority, file or
// opaque route; from there the states follow output order (authority, host, port, path, query,
// fragment), which lets the result be built by appending.
enum class state : std::uint8_t {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

constexpr std::array<std::string_view, 6> special_schemes = {"ftp",   "file", "http",
                                                             "https", "ws",   "wss"};

// What the path state does with a byte: copy it, percent-encode it, or stop because the segment is
// over.
enum class path_byte : std::uint8_t { plain, encoded, ends_segment };

constexpr std::array<path_byte, 256> make_path_bytes(bool special) {
  std::array<path_byte, 256> t{};
  for (int b = 0; b < 256; ++b) {
    // Segment ends are tested before the encode set, so a delimiter is classed as one whatever
    // that set contains. Bytes matching neither test keep the zero value, `plain`.
    if (b == '/' || b == '?' || b == '#' || (special && b == '\\')) {
      t[b] = path_byte::ends_segment;
    } else if (in_set(encode_set::path, static_cast<unsigned char>(b))) {
      t[b] = path_byte::encoded;
    }
  }
  return t;
}

constexpr auto path_bytes = make_path_bytes(false);
constexpr auto special_path_bytes = make_path_bytes(true);

constexpr bool is_alpha(int c) noexcept {
  // Setting bit 0x20 folds upper case onto lower case. The end marker -1 stays -1 and so is not a
  // letter.
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
constexpr bool is_digit(int c) noexcept {
  return c >= '0' && c <= '9';
}
constexpr char to_lower(int c) noexcept {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
}

// Both "C:" and "C|" count; finish_segment later rewrites the bar as a colon.
bool is_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

bool starts_with_windows_drive_letter(std::string_view s) noexcept {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  // The two characters must be the whole segment: "C:/x" starts with a drive letter, "C:x" does
  // not.
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// "/C:" alone or in front of further segments.
bool first_segment_is_normalized_drive_letter(std::string_view path) noexcept {
  return path.size() >= 3 && path[0] == '/' && is_alpha(static_cast<unsigned char>(path[1])) &&
         path[2] == ':' && (path.size() == 3 || path[3] == '/');
}

// Only `a` is lower-cased, so `b` must be passed in lower case.
bool iequals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return to_lower(static_cast<unsigned char>(x)) == y;
         });
}

// An encoded dot counts as a dot, so "%2E" is dropped from a path just like ".".
bool is_single_dot(std::string_view s) noexcept {
  return s == "." || iequals(s, "%2e");
}

bool is_double_dot(std::string_view s) noexcept {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Removes leading and trailing C0 controls and spaces and every tab and newline, and
// replaces ill-formed UTF-8. Only copies when something has to change inside.
std::string_view preprocess(std::string_view input, std::string& storage) {
  // Written so that the compiler can vectorise the scan: almost every URL needs no copy.
  unsigned char high = 0;
  std::size_t tabs_and_newlines = 0;
  for (char ch : input) {
    const auto b = static_cast<unsigned char>(ch);
    high |= b;
    tabs_and_newlines += static_cast<std::size_t>((b == '\t') | (b == '\n') | (b == '\r'));
  }
  const bool non_ascii = (high & 0x80) != 0;
  const bool tab_or_newline = tabs_and_newlines != 0;
  // Repair comes first, and `input` is pointed at the repaired copy, so that trimming and tab
  // removal work on the final text.
  if (non_ascii && !is_well_formed_utf8(input)) {
    append_utf8_replacing_errors(storage, input);
    input = storage;
  }
  // Tabs and newlines are below 0x20 too, so a mix of them with spaces goes from the ends here,
  // and removing the inner ones later uncovers no new outer space.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
    input.remove_suffix(1);
  }
  if (tab_or_newline) {
    // `input` may already view `storage`, so the cleaned text is built in a separate buffer and
    // swapped in only once reading is done.
    std::string cleaned;
    cleaned.reserve(input.size());
    for (char ch : input) {
      if (ch != '\t' && ch != '\n' && ch != '\r') cleaned.push_back(ch);
    }
    storage.swap(cleaned);
    input = storage;
  }
  return input;
}

}  // namespace

// Runs the state machine once for one input. `in_` may view the caller's text or `storage_`, and
// `base_` is a plain pointer, so the text and the base must live until run() returns. run() moves
// the result out, which makes each parser good for a single run.
class parser {
 public:
  parser(std::string_view input, const url* base) : base_(base) {
    in_ = preprocess(input, storage_);
    n_ = static_cast<std::ptrdiff_t>(in_.size());
    // Room for the input plus the parts a base may lend; percent-encoding can still make the
    // string grow past it.
    u_.href_.reserve(in_.size() + (base_ != nullptr ? base_->href_.size() : 0) + 8);
  }

  std::optional<url> run();

 private:
  std::string& out() noexcept { return u_.href_; }
  std::uint32_t pos() const noexcept { return static_cast<std::uint32_t>(u_.href_.size()); }
  std::string_view rest(std::ptrdiff_t from) const noexcept {
    return from >= n_ ? std::string_view() : in_.substr(static_cast<std::size_t>(from));
  }
  // Reading past the end is allowed and gives `eof`, which lets the states look ahead without a
  // length check. Negative positions are not checked.
  int at(std::ptrdiff_t i) const noexcept {
    return i < n_ ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)]) : eof;
  }
  bool is_file() const noexcept { return u_.scheme() == "file"; }
  bool is_slash(int c) const noexcept { return c == '/' || (special_ && c == '\\'); }

  // `scheme_end_` is the offset of the colon, 4 for "http:". The code copying from a base counts
  // on that when it adds one to include or skip the colon.
  void finish_scheme() {
    u_.scheme_end_ = pos();
    out().push_back(':');
    const std::string_view scheme = u_.scheme();
    special_ =
        std::find(special_schemes.begin(), special_schemes.end(), scheme) != special_schemes.end();
    no_authority();
  }

  void copy_scheme_from_base() {
    out().assign(base_->href_, 0, base_->scheme_end_ + 1);
    u_.scheme_end_ = base_->scheme_end_;
    special_ = base_->special_;
    no_authority();
  }

  // Places the empty slices of an absent authority right after "scheme:".
  void no_authority() {
    const std::uint32_t p = pos();
    u_.username_begin_ = u_.username_end_ = u_.password_begin_ = u_.password_end_ = p;
    u_.host_begin_ = u_.host_end_ = p;
    u_.host_kind_ = host_kind::none;
    u_.port_.reset();
    u_.path_begin_ = p;
  }

  // The slices are placed again after the "//". The kind becomes `empty`, not `none`: finish()
  // tells by it whether the URL has an authority at all.
  void start_authority() {
    out().append("//");
    no_authority();
    u_.host_kind_ = host_kind::empty;
  }

  void copy_authority_from_base() {
    // A base without a host may hold a "/." between scheme and path. It is not copied, as finish()
    // adds it again if the new path needs it.
    if (base_->host_kind_ == host_kind::none) {
      no_authority();
      return;
    }
    const std::uint32_t from = base_->scheme_end_ + 1;
    // Moves the base's offsets to where the text lands here. Callers have already written the same
    // scheme, so nothing but "scheme:" may stand in the output at this point.
    const std::uint32_t shift = pos() - from;
    out().append(base_->href_, from, base_->path_begin_ - from);
    u_.username_begin_ = base_->username_begin_ + shift;
    u_.username_end_ = base_->username_end_ + shift;
    u_.password_begin_ = base_->password_begin_ + shift;
    u_.password_end_ = base_->password_end_ + shift;
    u_.host_begin_ = base_->host_begin_ + shift;
    u_.host_end_ = base_->host_end_ + shift;
    u_.host_kind_ = base_->host_kind_;
    u_.port_ = base_->port_;
    u_.path_begin_ = pos();
  }

  // Only a file base's host; file URLs have no credentials or port.
  void copy_host_from_base() {
    u_.host_begin_ = pos();
    out().append(base_->host());
    u_.host_end_ = pos();
    u_.host_kind_ = base_->host_kind_;
    u_.path_begin_ = pos();
  }

  void copy_path_from_base() {
    u_.path_begin_ = pos();
    out().append(base_->pathname());
  }

  void copy_query_from_base() {
    if (base_->query_begin_ == url::absent) return;
    const std::uint32_t end = base_->fragment_begin_ == url::absent
                                  ? static_cast<std::uint32_t>(base_->href_.size())
                                  : base_->fragment_begin_;
    // The copied range begins at the base's '?', so no begin_query() call belongs with it.
    u_.query_begin_ = pos();
    out().append(base_->href_, base_->query_begin_, end - base_->query_begin_);
  }

  // The offset is that of the '?' itself, so an empty query ("a?") differs from none, which stays
  // `absent`.
  void begin_query() {
    u_.query_begin_ = pos();
    out().push_back('?');
  }

  void begin_fragment() {
    u_.fragment_begin_ = pos();
    out().push_back('#');
  }

  // Removes the last path segment, except a lone normalised drive letter of a file URL.
  void shorten_path() {
    const std::string_view path = std::string_view(out()).substr(u_.path_begin_);
    if (is_file() && path.size() == 3 && first_segment_is_normalized_drive_letter(path)) return;
    const auto slash = path.rfind('/');
    // Cuts at the last slash and takes the slash too: "/a/b" becomes "/a", and "/a" becomes empty.
    // The next segment brings its own slash.
    if (slash != std::string_view::npos) out().resize(u_.path_begin_ + slash);
  }

  // Ends the segment opened at segment_begin_; `more` says whether a slash follows.
  void finish_segment(bool more) {
    const std::string_view segment = std::string_view(out()).substr(segment_begin_ + 1);
    // For "/a/b/.." the segment itself goes first, leaving "/a/b", then its parent, leaving "/a".
    // If nothing follows, a slash is added to give "/a/"; otherwise the path state writes the next
    // one.
    if (is_double_dot(segment)) {
      out().resize(segment_begin_);
      shorten_path();
      if (!more) out().push_back('/');
    } else if (is_single_dot(segment)) {
      out().resize(segment_begin_);
      if (!more) out().push_back('/');
    } else if (is_file() && segment_begin_ == u_.path_begin_ && is_windows_drive_letter(segment)) {
      // The segment starts with its slash, so the letter is at +1 and the ':' or '|' at +2.
      out()[segment_begin_ + 2] = ':';
    }
  }

  void finish();

  std::string storage_;
  std::string_view in_;
  std::ptrdiff_t n_ = 0;
  const url* base_;
  url u_;
  bool special_ = false;
  // True while a segment's slash has been written but its end has not been handled. The path state
  // is entered several times per segment and must write that slash only once.
  bool segment_open_ = false;
  // Offset of the open segment's slash, where finish_segment cuts when the segment is a dot
  // segment.
  std::uint32_t segment_begin_ = 0;
};

// Each round handles one position. With `reconsume` the next state sees the same position; without
// it the position moves on, and the loop ends once the input is used up. A state that still has
// work to do at the end of the input must therefore be entered with `reconsume`. Failure returns
// at once and drops the partial output.
std::optional<url> parser::run() {
  state st = state::scheme_start;
  std::ptrdiff_t p = 0;
  for (;;) {
    const int c = at(p);
    bool reconsume = false;
    switch (st) {
      case state::scheme_start:
        if (is_alpha(c)) {
          // The whole scheme at once; the scheme state below only sees what ends it.
          std::ptrdiff_t end = p + 1;
          while (end < n_) {
            const int ch = at(end);
            if (!(is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.')) break;
            ++end;
          }
          for (std::ptrdiff_t i = p; i < end; ++i) out().push_back(to_lower(at(i)));
          p = end;
          st = state::scheme;
          reconsume = true;
        } else {
          st = state::no_scheme;
          reconsume = true;
        }
        break;

      case state::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          out().push_back(to_lower(c));
        } else if (c == ':') {
          finish_scheme();
          if (is_file()) {
            st = state::file;
          } else if (special_ && base_ != nullptr && base_->scheme() == u_.scheme()) {
            // With a base of the same special scheme, "http:img.png" is a relative reference; with
            // any other base, or none, the text after the colon is read as an authority.
            st = state::special_relative_or_authority;
          } else if (special_) {
            st = state::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            st = state::path_or_authority;
            // Skips the slash just seen, so that path_or_authority looks at the character after
            // it.
            ++p;
          } else {
            u_.opaque_path_ = true;
            st = state::opaque_path;
          }
        } else {
          // Not a scheme after all: start over without one.
          out().clear();
          // "img/a.png" gets here at the slash, and a bare "img" at the end of the input. The
          // letters written so far are thrown away and reading starts again at the first one.
          st = state::no_scheme;
          p = 0;
          reconsume = true;
        }
        break;

      case state::no_scheme:
        // An opaque path has no segments to resolve against, so such a base accepts nothing but a
        // fragment.
        if (base_ == nullptr || (base_->opaque_path_ && c != '#')) return std::nullopt;
        if (base_->opaque_path_) {
          const std::uint32_t end = base_->fragment_begin_ == url::absent
                                        ? static_cast<std::uint32_t>(base_->href_.size())
                                        : base_->fragment_begin_;
          u_ = *base_;
          // Only the tail from the old '#' is cut, so the copied offsets before it still hold.
          u_.href_.resize(end);
          u_.fragment_begin_ = url::absent;
          // finish() writes `special_` into the result, so it has to follow the copied URL.
          special_ = base_->special_;
          begin_fragment();
          st = state::fragment;
        } else {
          copy_scheme_from_base();
          st = base_->scheme() == "file" ? state::file : state::relative;
          reconsume = true;
        }
        break;

      case state::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          st = state::special_authority_ignore_slashes;
          ++p;
        } else {
          st = state::relative;
          reconsume = true;
        }
        break;

      case state::path_or_authority:
        if (c == '/') {
          st = state::authority;
        } else {
          st = state::path;
          reconsume = true;
        }
        break;

      case state::relative:
        if (is_slash(c)) {
          // Nothing is copied yet: a second slash would bring a new authority in place of the
          // base's.
          st = state::relative_slash;
        } else {
          copy_authority_from_base();
          copy_path_from_base();
          if (c == '?') {
            begin_query();
            st = state::query;
          } else if (c == '#') {
            copy_query_from_base();
            begin_fragment();
            st = state::fragment;
          } else if (c == eof) {
            // An empty reference keeps the base's query but not its fragment.
            copy_query_from_base();
          } else {
            // The base's last segment gives way: "c" against "/a/b" leaves "/a", and the path
            // state appends "/c".
            shorten_path();
            st = state::path;
            reconsume = true;
          }
        }
        break;

      case state::relative_slash:
        if (special_ && (c == '/' || c == '\\')) {
          st = state::special_authority_ignore_slashes;
        } else if (c == '/') {
          st = state::authority;
        } else {
          // One slash keeps the base's authority but none of its path. The slash has been
          // consumed, and the path state writes it when it opens the first segment.
          copy_authority_from_base();
          st = state::path;
          reconsume = true;
        }
        break;

      case state::special_authority_slashes:
        st = state::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          reconsume = true;
        }
        break;

      case state::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          st = state::authority;
          reconsume = true;
        }
        break;

      case state::authority: {
        // Everything up to the last '@' before the end of the authority is user
        // information; the first ':' in it starts the password.
        start_authority();
        std::ptrdiff_t end = p;
        std::ptrdiff_t at_sign = -1;
        while (end < n_) {
          const int ch = at(end);
          if (ch == '/' || ch == '?' || ch == '#' || (special_ && ch == '\\')) break;
          // A later '@' replaces an earlier one, so in "a@b@c" the user information is "a@b" and
          // the host "c".
          if (ch == '@') at_sign = end;
          ++end;
        }
        if (at_sign >= 0) {
          if (at_sign + 1 == end) return std::nullopt;  // credentials but no host
          const std::string_view info =
              in_.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(at_sign - p));
          const auto colon = info.find(':');
          u_.username_begin_ = pos();
          append_percent_encoded(out(), info.substr(0, colon), encode_set::userinfo);
          // Without a password its slice is empty and sits at the end of the user name. The branch
          // below moves it past the colon when there is one.
          u_.username_end_ = u_.password_begin_ = u_.password_end_ = pos();
          // An empty password is dropped with its colon: "user:@h" is written as "user@h".
          if (colon != std::string_view::npos && colon + 1 < info.size()) {
            out().push_back(':');
            u_.password_begin_ = pos();
            append_percent_encoded(out(), info.substr(colon + 1), encode_set::userinfo);
            u_.password_end_ = pos();
          }
          // Nothing was written for "@h" or ":@h", so the separator is left out too.
          if (pos() != u_.username_begin_) out().push_back('@');
          p = at_sign + 1;
        }
        u_.host_begin_ = u_.host_end_ = pos();
        st = state::host;
        reconsume = true;
        break;
      }

      case state::host: {
        std::ptrdiff_t end = p;
        bool in_brackets = false;
        while (end < n_) {
          const int ch = at(end);
          // Inside brackets a colon belongs to an IPv6 address, so in "[::1]:80" only the last one
          // starts the port.
          if (ch == ':' && !in_brackets) break;
          if (ch == '/' || ch == '?' || ch == '#' || (special_ && ch == '\\')) break;
          if (ch == '[') in_brackets = true;
          if (ch == ']') in_brackets = false;
          ++end;
        }
        const std::string_view buffer =
            in_.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p));
        const bool port_follows = at(end) == ':';
        if (buffer.empty() && (port_follows || special_)) return std::nullopt;
        const auto kind = append_host(out(), buffer, special_);
        if (!kind) return std::nullopt;
        u_.host_kind_ = *kind;
        u_.host_end_ = u_.path_begin_ = pos();
        p = end;
        if (port_follows) {
          st = state::port;
        } else {
          st = state::path_start;
          reconsume = true;
        }
        break;
      }

      case state::port: {
        std::ptrdiff_t end = p;
        std::uint32_t value = 0;
        while (is_digit(at(end))) {
          // The cap is above 65535, so a long run of digits stays out of range, and ten times the
          // cap plus nine still fits in 32 bits.
          value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(at(end) - '0'),
                                          100000);
          ++end;
        }
        const int stop = at(end);
        if (!(stop == eof || stop == '/' || stop == '?' || stop == '#' ||
              (special_ && stop == '\\'))) {
          return std::nullopt;
        }
        // A colon with no digits is accepted and leaves no port, nor the colon, in the output.
        if (end > p) {
          if (value > 65535) return std::nullopt;
          const auto port = static_cast<std::uint16_t>(value);
          if (default_port(u_.scheme()) != port) {
            u_.port_ = port;
            out().push_back(':');
            out().append(std::to_string(port));
          }
        }
        u_.path_begin_ = pos();
        p = end;
        st = state::path_start;
        reconsume = true;
        break;
      }

      case state::file:
        // Written before the input is looked at: file URLs have an authority, possibly empty, even
        // when the input gives no slashes.
        start_authority();
        if (c == '/' || c == '\\') {
          st = state::file_slash;
        } else if (base_ != nullptr && base_->scheme() == "file") {
          copy_host_from_base();
          copy_path_from_base();
          if (c == '?') {
            begin_query();
            st = state::query;
          } else if (c == '#') {
            copy_query_from_base();
            begin_fragment();
            st = state::fragment;
          } else if (c == eof) {
            copy_query_from_base();
          } else {
            if (!starts_with_windows_drive_letter(rest(p))) {
              shorten_path();
            } else {
              out().resize(u_.path_begin_);
            }
            st = state::path;
            reconsume = true;
          }
        } else {
          st = state::path;
          reconsume = true;
        }
        break;

      case state::file_slash:
        if (c == '/' || c == '\\') {
          st = state::file_host;
        } else {
          if (base_ != nullptr && base_->scheme() == "file") {
            copy_host_from_base();
            const std::string_view base_path = base_->pathname();
            if (!starts_with_windows_drive_letter(rest(p)) &&
                first_segment_is_normalized_drive_letter(base_path)) {
              out().append(base_path.substr(0, 3));
            }
          }
          st = state::path;
          reconsume = true;
        }
        break;

      case state::file_host: {
        std::ptrdiff_t end = p;
        while (end < n_) {
          const int ch = at(end);
          if (ch == '/' || ch == '\\' || ch == '?' || ch == '#') break;
          ++end;
        }
        const std::string_view buffer =
            in_.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p));
        // The position stays where it is, so the path state reads the letter again;
        // start_authority has already set an empty host and the path offset.
        if (is_windows_drive_letter(buffer)) {
          // "file://C:/" names a drive, not a host: the letter becomes the first segment.
          st = state::path;
          reconsume = true;
          break;
        }
        if (!buffer.empty()) {
          const auto kind = append_host(out(), buffer, true);
          if (!kind) return std::nullopt;
          // Compared after conversion, so "LOCALHOST" matches as well. The name is removed and the
          // URL is the same as with an empty host.
          if (std::string_view(out()).substr(u_.host_begin_) == "localhost") {
            out().resize(u_.host_begin_);
            u_.host_kind_ = host_kind::empty;
          } else {
            u_.host_kind_ = *kind;
          }
        }
        u_.host_end_ = u_.path_begin_ = pos();
        p = end;
        st = state::path_start;
        reconsume = true;
        break;
      }

      case state::path_start:
        u_.path_begin_ = pos();
        if (special_) {
          st = state::path;
          reconsume = c != '/' && c != '\\';
        } else if (c == '?') {
          begin_query();
          st = state::query;
        } else if (c == '#') {
          begin_fragment();
          st = state::fragment;
        } else if (c != eof) {
          st = state::path;
          reconsume = c != '/';
        }
        break;

      case state::path: {
        if (!segment_open_) {
          segment_begin_ = pos();
          out().push_back('/');
          segment_open_ = true;
        }
        if (c == eof || is_slash(c) || c == '?' || c == '#') {
          finish_segment(is_slash(c));
          segment_open_ = false;
          if (c == '?') {
            begin_query();
            st = state::query;
          } else if (c == '#') {
            begin_fragment();
            st = state::fragment;
          } else if (c != eof) {
            // The next segment is opened here and not on the next visit, because after a slash
            // that ends the input there is none; "a/" would lose its slash.
            segment_begin_ = pos();
            out().push_back('/');
            segment_open_ = true;
          }
          break;
        }
        // One pass: copy plain bytes in runs, encode the path set, stop at a segment end.
        const auto& classes = special_ ? special_path_bytes : path_bytes;
        // `run` marks the first byte not yet copied. For "a b" the loop appends "a", then "%20",
        // moves `run` to 2 and copies "b" after the loop.
        std::size_t i = static_cast<std::size_t>(p), run = i;
        const std::size_t size = in_.size();
        for (; i < size; ++i) {
          const auto b = static_cast<unsigned char>(in_[i]);
          const path_byte kind = classes[b];
          if (kind == path_byte::plain) continue;
          if (kind == path_byte::ends_segment) break;
          out().append(in_, run, i - run);
          append_percent_encoded_byte(out(), b);
          run = i + 1;
        }
        out().append(in_, run, i - run);
        const auto end = static_cast<std::ptrdiff_t>(i);
        p = end;
        // `p` now stands on the delimiter or the end, and the same state must see it to finish the
        // segment. The byte at `p` was no delimiter, so each pass moves ahead.
        reconsume = true;
        break;
      }

      case state::opaque_path: {
        std::ptrdiff_t end = p;
        while (end < n_ && at(end) != '?' && at(end) != '#') ++end;
        std::string_view text =
            in_.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p));
        // A space right before the query or fragment is encoded, so that the path cannot
        // lose it if the query or fragment is later removed.
        const bool encode_last_space = end < n_ && !text.empty() && text.back() == ' ';
        if (encode_last_space) text.remove_suffix(1);
        append_percent_encoded(out(), text, encode_set::c0_control);
        if (encode_last_space) out().append("%20");
        p = end;
        if (at(p) == '?') {
          begin_query();
          st = state::query;
        } else if (at(p) == '#') {
          begin_fragment();
          st = state::fragment;
        }
        break;
      }

      case state::query: {
        const auto hash = rest(p).find('#');
        const std::ptrdiff_t end =
            hash == std::string_view::npos ? n_ : p + static_cast<std::ptrdiff_t>(hash);
        // The whole query is taken in one step; special URLs use their own encode set for it.
        append_percent_encoded(
            out(), in_.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p)),
            special_ ? encode_set::special_query : encode_set::query);
        p = end;
        if (at(p) == '#') {
          begin_fragment();
          st = state::fragment;
        }
        break;
      }

      case state::fragment:
        // Nothing ends a fragment, so a further '#' is part of it.
        append_percent_encoded(out(), rest(p), encode_set::fragment);
        p = n_;
        break;
    }
    if (reconsume) continue;
    if (p >= n_) break;
    ++p;
  }
  finish();
  return std::move(u_);
}

void parser::finish() {
  u_.special_ = special_;
  const auto size = pos();
  // The path ends where the first later component begins. Query and fragment offsets are final by
  // now, so this has to wait until the input is used up.
  u_.path_end_ = u_.query_begin_ != url::absent      ? u_.query_begin_
                 : u_.fragment_begin_ != url::absent ? u_.fragment_begin_
                                                     : size;
  // Without a host, a path starting with an empty segment would read back as an
  // authority; "/." in front keeps it a path.
  if (u_.host_kind_ == host_kind::none && !u_.opaque_path_ &&
      std::string_view(out())
          .substr(u_.path_begin_, u_.path_end_ - u_.path_begin_)
          .starts_with("//")) {
    // "a:/.//b" loses its dot segment and leaves the path "//b"; with the prefix it is written as
    // "a:/.//b" again. The path offset moves past the two bytes, so the path itself stays "//b".
    // Offsets before the path do not change, those behind it grow by two.
    out().insert(u_.path_begin_, "/.");
    u_.path_begin_ += 2;
    u_.path_end_ += 2;
    if (u_.query_begin_ != url::absent) u_.query_begin_ += 2;
    if (u_.fragment_begin_ != url::absent) u_.fragment_begin_ += 2;
  }
}

std::optional<url> parse(std::string_view input, const url* base) {
  // Offsets are 32-bit and percent-encoding can triple the input; nothing near this size
  // is a URL any browser would load.
  constexpr std::size_t max_input = std::size_t{256} << 20;
  // The base counts as well, because its text may be copied into the result.
  if (input.size() + (base != nullptr ? base->href().size() : 0) > max_input) return std::nullopt;
  return parser(input, base).run();
}

}  // namespace nimbra::url
