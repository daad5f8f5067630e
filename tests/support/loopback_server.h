// Real HTTP and HTTPS servers on 127.0.0.1 for tests of the kiosk HTTP client: each
// listens on an ephemeral port, runs a scripted handler per connection on its own thread,
// and records what it saw (connections, request heads, body bytes written).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/hang_bound.h"
#include "support/loopback_certificates.h"

namespace nimbra::test {

class LoopbackServer;

// One accepted connection, plain or TLS (the handshake is done before the handler runs).
class LoopbackConnection {
 public:
  // Reads up to the end of the request head ("\r\n\r\n"); none when the peer closed or
  // sent more than 64 KiB first. A complete head is recorded by the server.
  std::optional<std::string> read_head();
  // Sends every byte; false once the peer is gone.
  bool write(std::string_view bytes);
  // Reads and drops whatever comes until the peer closes (or the server stops).
  void wait_for_close();

  struct Impl;
  LoopbackConnection(Impl& impl, LoopbackServer& server) : impl_(impl), server_(server) {}

 private:
  Impl& impl_;
  LoopbackServer& server_;
};

using ConnectionHandler = std::function<void(LoopbackConnection&)>;

class LoopbackServer {
 public:
  // Plain HTTP, or HTTPS with `tls` as the server's certificate and key.
  explicit LoopbackServer(ConnectionHandler handler, std::optional<TlsIdentity> tls = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // HTTPS only: from the next connection on, the server presents `tls` instead.
  void present(const TlsIdentity& tls);

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>/" (or https), followed by `path` without its leading '/'.
  [[nodiscard]] std::string url(std::string_view path = "/") const;
  [[nodiscard]] int connections() const noexcept { return connections_.load(); }
  [[nodiscard]] std::vector<std::string> request_heads() const;
  [[nodiscard]] std::size_t bytes_written() const noexcept { return bytes_written_.load(); }
  // Connections whose handler has returned.
  [[nodiscard]] int finished_connections() const noexcept { return finished_.load(); }

 private:
  friend class LoopbackConnection;
  void accept_loop();
  void serve(int fd);

  ConnectionHandler handler_;
  std::shared_ptr<void> tls_context_;  // SSL_CTX, when serving HTTPS; guarded by mutex_
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> bytes_written_{0};
  std::atomic<int> finished_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;    // guarded by mutex_
  std::vector<int> open_fds_;         // guarded by mutex_
  std::vector<std::thread> workers_;  // guarded by mutex_
  std::thread acceptor_;
};

// Canned handlers.
// Reads the request head, sends `response` as it is, closes.
[[nodiscard]] ConnectionHandler reply(std::string response);
// The same, sending `response` in pieces of `piece` bytes with a short pause between.
[[nodiscard]] ConnectionHandler reply_in_pieces(std::string response, std::size_t piece);
// "HTTP/1.1 <code> X" with an empty body.
[[nodiscard]] ConnectionHandler reply_status(int code, std::string extra_headers = {});
// Answers `code` with an empty body to every request on the connection, keeping it open.
[[nodiscard]] ConnectionHandler reply_status_keep_alive(int code);
// Reads the request head and then waits, never answering, until the client gives up.
[[nodiscard]] ConnectionHandler never_answer();
// Waits `delay` after the head, then replies `code`.
[[nodiscard]] ConnectionHandler reply_status_after(std::chrono::milliseconds delay, int code);
// Sends a head announcing `body_size` bytes and streams the body until done or refused.
[[nodiscard]] ConnectionHandler stream_large_body(std::size_t body_size);

// A port on 127.0.0.1 where nothing listens: connecting is refused.
[[nodiscard]] std::uint16_t refused_port();

// The one answer of an asynchronous call, with a bound that only catches a hang.
template <typename T>
class Awaited {
 public:
  [[nodiscard]] std::function<void(T)> callback() {
    return [state = state_](T value) { state->set_value(std::move(value)); };
  }
  // None when no answer came within `limit`.
  [[nodiscard]] std::optional<T> get(std::chrono::seconds limit = std::chrono::seconds(20)) {
    if (future_.wait_for(::nimbra::testing::hang_bound(limit)) != std::future_status::ready)
      return std::nullopt;
    return future_.get();
  }

 private:
  std::shared_ptr<std::promise<T>> state_ = std::make_shared<std::promise<T>>();
  std::future<T> future_ = state_->get_future();
};

}  // namespace nimbra::test
