/*
 * Builds the two scripts that carry a page's call to native code and its answer back, and the
 * token that joins them. In the page, invoke stores the promise's functions under a new id and
 * dispatches a call event; the world script checks it, posts the name and argument text to the
 * native handler, and sends the outcome back in a reply event with the same id, which settles the
 * promise and drops the entry. Both scripts must be filled with the same token, since their event
 * names are made from it. A native reply is text whose first character decides: r{"a":1} resolves
 * with the object, any other first letter rejects with the rest.
 */
#include "shell/gtk/bridge_scripts.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "shell/command_bridge.h"

namespace nimbra::shell::gtk {
namespace {

// Runs in our script world, where the page's scripts cannot reach. It checks every call
// itself (the page world may hold anything) and passes on only a name and an argument
// object's JSON text.
constexpr std::string_view kWorldScript = R"JS((() => {
  "use strict";
  const callType = "nimbra-bridge-call-@TOKEN@";
  const replyType = "nimbra-bridge-reply-@TOKEN@";
  const handler = window.webkit.messageHandlers.@HANDLER@;
  const answer = (id, outcome) => {
    outcome.id = id;
    document.dispatchEvent(new CustomEvent(replyType, { detail: JSON.stringify(outcome) }));
  };
  const isObject = (text) => {
    try {
      const value = JSON.parse(text);
      return value !== null && typeof value === "object" && !Array.isArray(value);
    } catch {
      return false;
    }
  };
  document.addEventListener(callType, (event) => {
    let call;
    try {
      call = JSON.parse(String(event.detail));
    } catch {
      return;
    }
    if (call === null || typeof call !== "object" || !Number.isSafeInteger(call.id)) return;
    if (typeof call.command !== "string") return answer(call.id, { error: "@BAD_NAME@" });
    if (typeof call.args !== "string" || !isObject(call.args)) {
      return answer(call.id, { error: "@BAD_ARGS@" });
    }
    handler.postMessage([call.command, call.args]).then(
      (text) => {
        const reply = String(text);
        answer(call.id, reply[0] === "r" ? { value: reply.slice(1) } : { error: reply.slice(1) });
      },
      (error) => answer(call.id, { error: String(error instanceof Error ? error.message : error) }));
  });
})();
)JS";

// Runs in the page's own world at document start, before any page script, and keeps its
// own references to what it uses so later page scripts cannot bend them.
constexpr std::string_view kPageScript = R"JS((() => {
  "use strict";
  const callType = "nimbra-bridge-call-@TOKEN@";
  const replyType = "nimbra-bridge-reply-@TOKEN@";
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const CallEvent = CustomEvent;
  const PromiseOf = Promise;
  const pending = new Map();
  const take = Map.prototype.get, drop = Map.prototype.delete, put = Map.prototype.set;
  let nextId = 0;
  listen.call(document, replyType, (event) => {
    let reply;
    try {
      reply = parse(String(event.detail));
    } catch {
      return;
    }
    if (reply === null || typeof reply !== "object") return;
    const entry = take.call(pending, reply.id);
    if (entry === undefined) return;
    drop.call(pending, reply.id);
    if (typeof reply.error === "string") return entry.reject(reply.error);
    try {
      entry.resolve(parse(reply.value));
    } catch {
      entry.reject("@BAD_MESSAGE@");
    }
  });
  // The options argument is accepted for the page's sake; no command has any.
  const invoke = (command, args, options) => new PromiseOf((resolve, reject) => {
    if (typeof command !== "string") return reject("@BAD_NAME@");
    let text;
    try {
      text = args === undefined ? "{}" : stringify(args);
    } catch {
      text = undefined;
    }
    if (typeof text !== "string") return reject("@BAD_ARGS@");
    const id = ++nextId;
    put.call(pending, id, { resolve, reject });
    dispatch.call(document, new CallEvent(callType, { detail: stringify({ id, command, args: text }) }));
  });
  Object.defineProperty(window, "@BRIDGE@", {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

// Both views are borrowed and must stay valid until fill returns.
struct Placeholder {
  std::string_view mark;
  std::string_view value;
};

// Replaces every occurrence of each mark, in the order listed. Values go in as they are, without
// JavaScript escaping, so one placed inside a quoted literal must hold no double quote, backslash
// or line break. A mark that is not listed stays in the text.
std::string fill(std::string_view source, std::initializer_list<Placeholder> values) {
  std::string out(source);
  for (const auto& [mark, value] : values) {
    // The search resumes behind the inserted value, so a value containing its own mark cannot loop
    // for ever. With a 32-digit token put in at position 100, it goes on from 132.
    for (auto at = out.find(mark); at != std::string::npos;
         at = out.find(mark, at + value.size())) {
      out.replace(at, mark.size(), value);
    }
  }
  return out;
}

}  // namespace

// Sixteen random bytes become two digits each. On failure there is no token at all rather than a
// partly filled one.
std::optional<std::string> make_bridge_token() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may deliver less than asked: after 10 bytes, the next round asks for the remaining 6
  // at offset 10.
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    // A signal interrupted the call before any byte arrived, so the same request is repeated.
    if (got < 0 && errno == EINTR) continue;
    // Any other error ends the attempt, and so does zero, which would make no progress and keep
    // the loop turning.
    if (got <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(got);
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string token;
  for (const auto byte : bytes) {
    // High half first, and leading zeros are kept: 0xA7 gives "a7" and 0x05 gives "05", so the
    // length stays 32.
    token += kHex[byte >> 4];
    token += kHex[byte & 0xF];
  }
  return token;
}

// The handler name is inserted as a bare property name after messageHandlers, so it must be a
// valid JavaScript identifier.
std::string bridge_world_script(std::string_view token) {
  return fill(kWorldScript, {{"@TOKEN@", token},
                             {"@HANDLER@", kBridgeHandler},
                             {"@BAD_NAME@", kBadCommandName},
                             {"@BAD_ARGS@", kBadArguments}});
}

// The result can run only once per window: the bridge property is neither writable nor
// configurable, so defining it again with a new object throws. This script rejects only arguments
// that do not serialise; an array such as [1] passes here as the text "[1]" and is turned down by
// the world script. Left-out arguments become "{}".
std::string bridge_page_script(std::string_view token) {
  return fill(kPageScript, {{"@TOKEN@", token},
                            {"@BRIDGE@", kBridgeObjectName},
                            {"@BAD_NAME@", kBadCommandName},
                            {"@BAD_ARGS@", kBadArguments},
                            {"@BAD_MESSAGE@", kBadMessage}});
}

}  // namespace nimbra::shell::gtk
