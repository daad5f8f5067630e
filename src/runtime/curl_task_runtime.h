// The small async task runtime under the kiosk HTTP client: one worker thread that drives
// a curl multi handle, so any number of probes can be in flight without blocking the
// thread that asked for them.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

namespace nimbra::runtime {

// One transfer handed to the worker. The worker owns it from `submit` on and calls
// `finish` exactly once, on the worker thread, with the transfer's result.
class CurlTransfer {
 public:
  virtual ~CurlTransfer() = default;
  [[nodiscard]] virtual CURL* handle() const noexcept = 0;
  virtual void finish(CURLcode result) = 0;
};

class CurlTaskRuntime {
 public:
  // Starts the worker. The error text says what failed (curl could not start, or no
  // thread could be made).
  [[nodiscard]] static std::variant<std::unique_ptr<CurlTaskRuntime>, std::string> start();

  // Stops the worker; transfers still under way finish with CURLE_ABORTED_BY_CALLBACK.
  // Safe to run from a task or a `finish` on the worker itself.
  ~CurlTaskRuntime();
  CurlTaskRuntime(const CurlTaskRuntime&) = delete;
  CurlTaskRuntime& operator=(const CurlTaskRuntime&) = delete;

  // Thread-safe; never blocks on network work.
  void submit(std::unique_ptr<CurlTransfer> transfer);
  // Runs `task` on the worker thread, after the work already queued.
  void post(std::function<void()> task);

  struct Core;

 private:
  CurlTaskRuntime(std::shared_ptr<Core> core, std::thread worker);
  std::shared_ptr<Core> core_;
  std::thread worker_;
};

}  // namespace nimbra::runtime
