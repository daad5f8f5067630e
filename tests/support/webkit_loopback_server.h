// A real HTTP server on 127.0.0.1 for the web view and the kiosk HTTP client to talk to,
// serving fixed routes from a thread of its own (so it answers even while the UI thread is
// busy) and counting the requests each path received. Header-only: only display tests,
// which link libsoup, include it.
#pragma once

#include <libsoup/soup.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nimbra::testing {

struct LoopbackRoute {
  unsigned status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  // Appended rather than replaced, so a name listed twice, such as Set-Cookie, is sent twice.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The constructor waits until serve() has either bound the port or failed. state_, problem_ and
// port_ are written before that and not again, so their getters read them without the lock; mutex_
// guards routes_ and hits_, which the test and the server thread both use later on.
class LoopbackServer {
 public:
  // `port` 0 picks a free one. started() is false when the port could not be had.
  explicit LoopbackServer(unsigned port = 0) {
    // Started in the body, not the initializer list, because serve() uses members declared after
    // thread_, which are initialised by now.
    thread_ = std::thread([this, port] { serve(port); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return state_ != State::starting; });
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    if (context_ != nullptr) g_main_context_wakeup(context_);
    thread_.join();
  }

  [[nodiscard]] bool started() const { return state_ == State::listening; }
  [[nodiscard]] const std::string& problem() const { return problem_; }
  [[nodiscard]] unsigned port() const { return port_; }
  [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void route(const std::string& path, LoopbackRoute response) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(response);
  }
  // Counts requests to paths without a route too. The query is not part of the key, so one request
  // for /a?x=1 and one for /a make 2 under /a.
  [[nodiscard]] int hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = hits_.find(path);
    return found == hits_.end() ? 0 : found->second;
  }

 private:
  enum class State { starting, listening, failed };

  static void on_request(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                         gpointer data) {
    auto& self = *static_cast<LoopbackServer*>(data);
    LoopbackRoute response{404, "text/plain", "not found", {}};
    {
      std::lock_guard lock(self.mutex_);
      ++self.hits_[path];
      if (const auto found = self.routes_.find(path); found != self.routes_.end()) {
        // Copied under the lock, so that a route() call from the test can replace the entry while
        // this answer is being made.
        response = found->second;
      }
    }
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    for (const auto& [name, value] : response.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    soup_server_message_set_status(message, response.status, nullptr);
    // SOUP_MEMORY_COPY is needed because response is a local and its body goes when this function
    // returns.
    soup_server_message_set_response(message, response.content_type.c_str(), SOUP_MEMORY_COPY,
                                     response.body.data(), response.body.size());
  }

  void serve(unsigned port) {
    context_ = g_main_context_new();
    // Must come before the server is made and listens: its sources then attach to this thread's
    // context and not to the default one the UI thread runs.
    g_main_context_push_thread_default(context_);
    SoupServer* server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server, nullptr, on_request, this, nullptr);
    GError* error = nullptr;
    const bool listening =
        soup_server_listen_local(server, port, SOUP_SERVER_LISTEN_IPV4_ONLY, &error);
    {
      std::lock_guard lock(mutex_);
      if (listening) {
        GSList* uris = soup_server_get_uris(server);
        // With port 0 the system has chosen one, so the number comes from the server's own URI and
        // not from the argument.
        port_ = uris != nullptr
                    ? static_cast<unsigned>(g_uri_get_port(static_cast<GUri*>(uris->data)))
                    : 0;
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        state_ = State::listening;
      } else {
        problem_ = error != nullptr ? error->message : "listen failed";
        if (error != nullptr) g_error_free(error);
        state_ = State::failed;
      }
    }
    ready_.notify_all();
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
      }
      g_main_context_iteration(context_, TRUE);
    }
    // Taken down in the thread that ran it, while its context is still the thread default.
    soup_server_disconnect(server);
    g_object_unref(server);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  State state_ = State::starting;
  bool stopping_ = false;
  std::string problem_;
  unsigned port_ = 0;
  std::map<std::string, LoopbackRoute> routes_;
  std::map<std::string, int> hits_;
};

}  // namespace nimbra::testing
