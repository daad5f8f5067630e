#include "shell/gtk/command_channel.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "shell/gtk/bridge_scripts.h"
#include "shell/gtk/gobject_ref.h"
#include "shell/gtk/ui_thread.h"

namespace nimbra::shell::gtk {
namespace {

struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const noexcept {
    webkit_script_message_reply_unref(reply);
  }
};
using ReplyRef = std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>;

struct WeakRefClear {
  void operator()(GWeakRef* ref) const noexcept {
    g_weak_ref_clear(ref);
    delete ref;
  }
};
using WeakRef = std::unique_ptr<GWeakRef, WeakRefClear>;

WeakRef make_weak_ref(gpointer object) {
  WeakRef ref(new GWeakRef);
  g_weak_ref_init(ref.get(), object);
  return ref;
}

// A strong reference to what `ref` points at, none once it is gone.
GObjectRef<GObject> lock(const WeakRef& ref) {
  return GObjectRef<GObject>::adopt(static_cast<GObject*>(g_weak_ref_get(ref.get())));
}

// Invalid UTF-8 becomes U+FFFD; NUL characters are kept (GLib would stop at them).
std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const auto end = text.find('\0');
    const std::string_view part = text.substr(0, end);
    std::unique_ptr<gchar, decltype(&g_free)> valid(
        g_utf8_make_valid(part.data(), static_cast<gssize>(part.size())), g_free);
    out += valid.get();
    if (end == std::string_view::npos) return out;
    out += '\0';
    text.remove_prefix(end + 1);
  }
}

// Everything needed to answer one call; touched only on the UI thread.
struct PendingCall {
  ReplyRef reply;
  GObjectRef<JSCContext> context;
  WeakRef web_view;  // the answer is dropped once the view is gone

  // Answers travel as one string, "r" + JSON text or "e" + message, so both arrive with
  // every character (a NUL included) and the object route's member reordering never applies.
  void answer(bool ok, const std::string& text) {
    if (!lock(web_view)) return;
    const std::string payload = (ok ? "r" : "e") + valid_utf8(text);
    GBytes* bytes = g_bytes_new(payload.data(), payload.size());
    auto value = GObjectRef<JSCValue>::adopt(jsc_value_new_string_from_bytes(context.get(), bytes));
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply.get(), value.get());
  }
};

// The reply the command handler gets: callable from any thread, answered on the UI thread.
class BridgeReply final : public CommandReply {
 public:
  BridgeReply(std::string command, std::unique_ptr<PendingCall> call)
      : command_(std::move(command)), call_(std::move(call)) {}

  ~BridgeReply() override {
    // A handler that let its reply go unanswered must not leave the page waiting forever.
    if (call_) send(false, "Command " + command_ + " ended without a reply");
  }

  void resolve(std::string json_text) override { send(true, std::move(json_text)); }
  void reject(std::string message) override { send(false, std::move(message)); }

 private:
  void send(bool ok, std::string text) {
    if (answered_.exchange(true)) return;
    std::shared_ptr<PendingCall> call(std::move(call_));
    const bool queued =
        post_to_ui_thread([call, ok, text = std::move(text)]() mutable { call->answer(ok, text); });
    // Once the loop has ended the process is on its way out; WebKit objects must not be
    // released off the UI thread, so the call is left as it is.
    if (!queued) new std::shared_ptr<PendingCall>(std::move(call));
  }

  std::string command_;
  std::unique_ptr<PendingCall> call_;
  std::atomic<bool> answered_{false};
};

// The console page's own origin, with the slash: "nimbra://localhost.example/" is not it.
constexpr std::string_view kConsolePageOrigin = "nimbra://localhost/";

struct Channel {
  std::shared_ptr<const CommandHandler> handler;
  WeakRef web_view;
};

bool string_at(JSCValue* array, guint index, std::string& out) {
  auto item = GObjectRef<JSCValue>::adopt(jsc_value_object_get_property_at_index(array, index));
  if (!item || !jsc_value_is_string(item.get())) return false;
  GBytes* bytes = jsc_value_to_string_as_bytes(item.get());
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  out.assign(data != nullptr ? data : "", size);
  // Made for us alone; it may hold a Wi-Fi password.
  if (data != nullptr) explicit_bzero(const_cast<char*>(data), size);
  g_bytes_unref(bytes);
  return true;
}

gboolean on_script_message_with_reply_received(WebKitUserContentManager*, JSCValue* message,
                                               WebKitScriptMessageReply* reply, gpointer data) {
  auto& channel = *static_cast<Channel*>(data);
  std::string command;
  std::string args;
  // Only our world script can post here, and it always sends [name, argument object JSON].
  if (!jsc_value_is_array(message) || !string_at(message, 0, command) ||
      !string_at(message, 1, args)) {
    webkit_script_message_reply_return_error_message(reply, std::string(kBadMessage).c_str());
    return TRUE;
  }

  // Only the console page's world script can post here; the view showing the console page is
  // checked as well, so that a page of another origin never reaches a command even if a
  // script got into the world.
  const auto view = lock(channel.web_view);
  const char* shown = view ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view.get())) : nullptr;
  if (shown == nullptr || !std::string_view(shown).starts_with(kConsolePageOrigin)) {
    webkit_script_message_reply_return_error_message(reply, std::string(kBadMessage).c_str());
    return TRUE;
  }

  auto call = std::make_unique<PendingCall>();
  call->reply.reset(webkit_script_message_reply_ref(reply));
  call->context = GObjectRef<JSCContext>::share(jsc_value_get_context(message));
  call->web_view = make_weak_ref(lock(channel.web_view).get());

  std::unique_ptr<CommandReply> pending = std::make_unique<BridgeReply>(command, std::move(call));
  const bool taken = (*channel.handler)(command, args, pending);
  if (!taken && pending) pending->reject("Command " + command + " not found");
  // The arguments may hold a Wi-Fi password, which the command has taken by now.
  explicit_bzero(args.data(), args.capacity());
  return TRUE;
}

void free_channel(gpointer data, GClosure*) {
  delete static_cast<Channel*>(data);
}

}  // namespace

ShellStatus install_command_channel(WebKitUserContentManager* manager, WebKitWebView* web_view,
                                    std::shared_ptr<const CommandHandler> handler) {
  const auto token = make_bridge_token();
  if (!token) return tl::unexpected(ShellError{"no random source for the command bridge"});
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          manager, kBridgeHandler, kBridgeWorld)) {
    return tl::unexpected(ShellError{"the command bridge is already installed in this web view"});
  }

  auto* channel = new Channel{std::move(handler), make_weak_ref(web_view)};
  g_signal_connect_data(
      manager, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
      G_CALLBACK(on_script_message_with_reply_received), channel, free_channel, GConnectFlags{});

  const char* const pages[] = {kBridgePages, nullptr};
  const std::string world_source = bridge_world_script(*token);
  const std::string page_source = bridge_page_script(*token);
  WebKitUserScript* world_script = webkit_user_script_new_for_world(
      world_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, pages, nullptr);
  WebKitUserScript* page_script =
      webkit_user_script_new(page_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, pages, nullptr);
  webkit_user_content_manager_add_script(manager, world_script);
  webkit_user_content_manager_add_script(manager, page_script);
  webkit_user_script_unref(world_script);
  webkit_user_script_unref(page_script);
  return {};
}

}  // namespace nimbra::shell::gtk
