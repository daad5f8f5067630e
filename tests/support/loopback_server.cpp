#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace nimbra::test {

namespace {

constexpr std::size_t kHeadLimit = 64 * 1024;

// A client that hangs up mid-write must give the server a failed write, not end the test.
const bool kIgnoreSigpipe = [] {
  // This holds for the whole process. It is needed for SSL_write, which has no counterpart to the
  // MSG_NOSIGNAL flag of the plain send.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};

// The shared_ptr<void> still frees with SSL_CTX_free, as the deleter is fixed when the pointer is
// made.
[[nodiscard]] std::shared_ptr<void> make_tls_context(const TlsIdentity& identity) {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context) throw std::runtime_error("SSL_CTX_new");
  BIO* cert_bio = BIO_new_mem_buf(identity.certificate_pem.data(),
                                  static_cast<int>(identity.certificate_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio =
      BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  // The context takes its own references, so `cert` and `key` are freed below on success and
  // failure alike. The certificate goes first so that a key that does not match it is rejected.
  const bool ok = cert && key && SSL_CTX_use_certificate(context.get(), cert) == 1 &&
                  SSL_CTX_use_PrivateKey(context.get(), key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("loading the loopback server's certificate");
  return context;
}

}  // namespace

// A null `ssl` means a plain connection. Impl does not close `fd`; serve does.
struct LoopbackConnection::Impl {
  int fd = -1;
  std::unique_ptr<SSL, SslFree> ssl;

  [[nodiscard]] long receive(char* data, std::size_t size) {
    if (ssl) return SSL_read(ssl.get(), data, static_cast<int>(size));
    return ::recv(fd, data, size, 0);
  }
  [[nodiscard]] long send(const char* data, std::size_t size) {
    if (ssl) return SSL_write(ssl.get(), data, static_cast<int>(size));
    return ::send(fd, data, size, MSG_NOSIGNAL);
  }
};

std::optional<std::string> LoopbackConnection::read_head() {
  std::string head;
  char byte = 0;
  // Byte by byte, so nothing past the head is swallowed.
  while (head.size() < kHeadLimit) {
    if (impl_.receive(&byte, 1) <= 0) return std::nullopt;
    head.push_back(byte);
    if (head.ends_with("\r\n\r\n")) {
      std::lock_guard lock(server_.mutex_);
      server_.heads_.push_back(head);
      return head;
    }
  }
  // A head whose terminator ends exactly at byte 65536 is still returned; one that is unfinished
  // at that size is not.
  return std::nullopt;
}

bool LoopbackConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const long sent = impl_.send(bytes.data(), bytes.size());
    if (sent <= 0) return false;
    // Partial sends are counted as they happen, so a write that fails midway still adds what was
    // accepted. Over TLS this counts plaintext bytes, not records.
    server_.bytes_written_ += static_cast<std::size_t>(sent);
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void LoopbackConnection::wait_for_close() {
  char buffer[4096];
  while (impl_.receive(buffer, sizeof buffer) > 0) {
  }
}

LoopbackServer::LoopbackServer(ConnectionHandler handler, std::optional<TlsIdentity> tls)
    : handler_(std::move(handler)) {
  (void)kIgnoreSigpipe;
  // Done before the socket is opened, so PEM that does not load throws with no descriptor to
  // close.
  if (tls) tls_context_ = make_tls_context(*tls);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays zero, so the kernel picks a free one and getsockname reads it back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  // Set before the shutdown, so that the accept it interrupts finds the flag and the loop returns.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor has ended, no new worker or descriptor can be added.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because each worker takes the mutex
    // at its end and would otherwise deadlock with this join.
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
  ::close(listen_fd_);
}

std::string LoopbackServer::url(std::string_view path) const {
  if (path.starts_with('/')) path.remove_prefix(1);
  bool tls = false;
  {
    std::lock_guard lock(mutex_);
    tls = tls_context_ != nullptr;
  }
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         "/" + std::string(path);
}

std::vector<std::string> LoopbackServer::request_heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

void LoopbackServer::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    // Counted before the handshake, so a client that rejects the certificate still counts as a
    // connection.
    ++connections_;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Held until the worker is stored: its first step takes the same mutex, so it cannot finish
    // before its descriptor and thread are registered.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::present(const TlsIdentity& tls) {
  // Built outside the lock, and a throw leaves the old context in place.
  auto context = make_tls_context(tls);
  std::lock_guard lock(mutex_);
  tls_context_ = std::move(context);
}

void LoopbackServer::serve(int fd) {
  LoopbackConnection::Impl impl;
  impl.fd = fd;
  bool ready = true;
  std::shared_ptr<void> tls_context;
  {
    std::lock_guard lock(mutex_);
    // This copy keeps the context alive if present() replaces it during the handshake.
    tls_context = tls_context_;
  }
  if (tls_context) {
    impl.ssl.reset(SSL_new(static_cast<SSL_CTX*>(tls_context.get())));
    ready = impl.ssl && SSL_set_fd(impl.ssl.get(), fd) == 1 && SSL_accept(impl.ssl.get()) == 1;
  }
  if (ready) {
    LoopbackConnection connection(impl, *this);
    handler_(connection);
    // Reached only after a successful handshake, so this count can stay below connections_.
    ++finished_;
    // Sends the close notification without waiting for the peer's, so the client can tell an
    // orderly end from a cut connection.
    if (impl.ssl) SSL_shutdown(impl.ssl.get());
  }
  ERR_clear_error();
  impl.ssl.reset();
  std::lock_guard lock(mutex_);
  // Erased and closed under one lock: the kernel may reuse the number at once, and the destructor
  // must not shut down a descriptor that now belongs to something else.
  std::erase(open_fds_, fd);
  ::close(fd);
}

ConnectionHandler reply(std::string response) {
  return [response = std::move(response)](LoopbackConnection& connection) {
    if (connection.read_head()) connection.write(response);
  };
}

ConnectionHandler reply_in_pieces(std::string response, std::size_t piece) {
  return [response = std::move(response), piece](LoopbackConnection& connection) {
    if (!connection.read_head()) return;
    // Ten bytes with a `piece` of 4 go out as 4, 4 and 2. `piece` is the loop's step and must be
    // at least 1.
    for (std::size_t at = 0; at < response.size(); at += piece) {
      if (!connection.write(std::string_view(response).substr(at, piece))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
}

ConnectionHandler reply_status(int code, std::string extra_headers) {
  // `extra_headers` is placed directly before Content-Length, so each header in it must end with
  // "\r\n".
  return reply("HTTP/1.1 " + std::to_string(code) + " X\r\n" + extra_headers +
               "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

ConnectionHandler reply_status_keep_alive(int code) {
  return [code](LoopbackConnection& connection) {
    while (connection.read_head()) {
      if (!connection.write("HTTP/1.1 " + std::to_string(code) +
                            " X\r\nContent-Length: 0\r\n\r\n")) {
        return;
      }
    }
  };
}

ConnectionHandler never_answer() {
  // The request is dropped without read_head, so it does not appear in request_heads().
  return [](LoopbackConnection& connection) { connection.wait_for_close(); };
}

ConnectionHandler reply_status_after(std::chrono::milliseconds delay, int code) {
  return [delay, code](LoopbackConnection& connection) {
    if (!connection.read_head()) return;
    // Shutting the socket down does not cut this sleep short, so destroying the server waits out
    // the rest of `delay`.
    std::this_thread::sleep_for(delay);
    connection.write("HTTP/1.1 " + std::to_string(code) +
                     " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
}

ConnectionHandler stream_large_body(std::size_t body_size) {
  return [body_size](LoopbackConnection& connection) {
    if (!connection.read_head()) return;
    if (!connection.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Length: " +
                          std::to_string(body_size) + "\r\n\r\n")) {
      return;
    }
    const std::string chunk(64 * 1024, 'x');
    for (std::size_t sent = 0; sent < body_size; sent += chunk.size()) {
      // A failed write means the client has gone; bytes_written() then shows how far the stream
      // got, head included.
      if (!connection.write(chunk)) return;
    }
  };
}

// Binds to a port the kernel picks, notes its number and closes the socket without ever listening
// on it.
std::uint16_t refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace nimbra::test
