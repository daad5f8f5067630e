/*
 * Finds, in bus policy XML, the one user whose policy block allows owning a given bus name, by
 * searching the text rather than parsing it as XML. Comments are first cut out into a local copy,
 * then the body of each policy element with a user is scanned for allow tags whose own value is
 * that name. Two different users make the answer none.
 */
#include "remote_control/bus_policy.h"

namespace nimbra::remote_control {
namespace {

// An unclosed comment swallows the rest: only the text before it is kept, so nothing inside it can
// count as policy.
std::string without_comments(std::string_view xml) {
  std::string out;
  for (;;) {
    const auto open = xml.find("<!--");
    out.append(xml.substr(0, open));
    if (open == std::string_view::npos) return out;
    const auto close = xml.find("-->", open + 4);
    if (close == std::string_view::npos) return out;
    xml.remove_prefix(close + 3);
  }
}

// The value of `attribute="..."` (or single quotes) in the tag text `tag`; none without one.
std::optional<std::string_view> attribute(std::string_view tag, std::string_view name) {
  // Looking for "own" in a tag with own_prefix finds the letters, but the next character is '_'
  // and not '=', so the search moves on.
  for (std::size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    // A whole attribute name: after a space, before '='.
    if (at == 0 || (tag[at - 1] != ' ' && tag[at - 1] != '\t' && tag[at - 1] != '\n')) continue;
    std::size_t next = at + name.size();
    while (next < tag.size() && (tag[next] == ' ' || tag[next] == '\t' || tag[next] == '\n'))
      ++next;
    if (next >= tag.size() || tag[next] != '=') continue;
    ++next;
    while (next < tag.size() && (tag[next] == ' ' || tag[next] == '\t' || tag[next] == '\n'))
      ++next;
    if (next >= tag.size() || (tag[next] != '"' && tag[next] != '\'')) return std::nullopt;
    const char quote = tag[next];
    const auto end = tag.find(quote, next + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return tag.substr(next + 1, end - next - 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> name_owner_user(std::string_view policy_xml, std::string_view bus_name) {
  const std::string xml = without_comments(policy_xml);
  const std::string_view text(xml);
  std::optional<std::string> found;
  for (std::size_t open = text.find("<policy"); open != std::string_view::npos;
       open = text.find("<policy", open + 1)) {
    const auto tag_end = text.find('>', open);
    const auto close = text.find("</policy>", open);
    if (tag_end == std::string_view::npos || close == std::string_view::npos) break;
    const auto user = attribute(text.substr(open, tag_end - open), "user");
    if (!user || user->empty()) continue;
    const std::string_view body = text.substr(tag_end, close - tag_end);
    bool owns = false;
    for (std::size_t allow = body.find("<allow"); allow != std::string_view::npos;
         allow = body.find("<allow", allow + 1)) {
      const auto end = body.find('>', allow);
      if (end == std::string_view::npos) break;
      const auto own = attribute(body.substr(allow, end - allow), "own");
      owns = owns || (own && *own == bus_name);
    }
    if (!owns) continue;
    // The same user in two blocks is fine; a second, different one leaves no single owner.
    if (found && *found != *user) return std::nullopt;
    // Copied, because the view points into the local text that ends with this call.
    found = std::string(*user);
  }
  return found;
}

}  // namespace nimbra::remote_control
