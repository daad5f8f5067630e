#include "runtime/curl_task_runtime.h"

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "runtime/curl_handles.h"

namespace nimbra::runtime {

namespace {

// An idle worker sleeps until new work wakes it through curl_multi_wakeup or curl's own next
// timer is due (curl_multi_poll never waits past that), so a settled kiosk does not wake it
// every second. Where curl has no wakeup (it could not make its socket pair), the worker
// looks at the queue every second instead.
constexpr int kIdlePollMs = 600'000;
constexpr int kFallbackPollMs = 1000;

using Job = std::variant<std::unique_ptr<CurlTransfer>, std::function<void()>>;

[[nodiscard]] CURLcode initialise_curl_once() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

// A peer that closes a TLS connection under us must give a write error, not a SIGPIPE
// that ends the kiosk. OpenSSL writes with plain write(), so block the signal here.
void block_sigpipe_on_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

struct CurlTaskRuntime::Core {
  CurlMulti multi;
  std::mutex queue_mutex;
  std::deque<Job> queue;               // guarded by queue_mutex
  bool stopping = false;               // guarded by queue_mutex
  int idle_poll_ms = kFallbackPollMs;  // set before the worker starts
  // Worker only from here on.
  std::unordered_map<CURL*, std::unique_ptr<CurlTransfer>> running;

  void enqueue(Job job) {
    {
      std::lock_guard lock(queue_mutex);
      queue.push_back(std::move(job));
    }
    curl_multi_wakeup(multi.get());
  }

  void stop() {
    {
      std::lock_guard lock(queue_mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi.get());
  }

  // Takes the queued jobs; false once the runtime is stopping.
  [[nodiscard]] bool take_queue(std::deque<Job>& jobs) {
    std::lock_guard lock(queue_mutex);
    jobs.swap(queue);
    return !stopping;
  }

  void start_transfer(std::unique_ptr<CurlTransfer> transfer) {
    CURL* handle = transfer->handle();
    if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK) {
      transfer->finish(CURLE_FAILED_INIT);
      return;
    }
    running.emplace(handle, std::move(transfer));
  }

  void run_job(Job job) {
    if (auto* transfer = std::get_if<std::unique_ptr<CurlTransfer>>(&job)) {
      start_transfer(std::move(*transfer));
    } else {
      std::get<std::function<void()>>(job)();
    }
  }

  void finish_done_transfers() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* handle = message->easy_handle;
      const CURLcode result = message->data.result;
      curl_multi_remove_handle(multi.get(), handle);
      auto found = running.find(handle);
      if (found == running.end()) continue;
      std::unique_ptr<CurlTransfer> transfer = std::move(found->second);
      running.erase(found);
      transfer->finish(result);
    }
  }

  // Nobody is left to wait for these, but every caller was promised one answer.
  void abort_everything(std::deque<Job>& jobs) {
    for (auto& [handle, transfer] : running) {
      curl_multi_remove_handle(multi.get(), handle);
      transfer->finish(CURLE_ABORTED_BY_CALLBACK);
    }
    running.clear();
    for (Job& job : jobs) {
      if (auto* transfer = std::get_if<std::unique_ptr<CurlTransfer>>(&job)) {
        (*transfer)->finish(CURLE_ABORTED_BY_CALLBACK);
      }
    }
    jobs.clear();
  }

  void run() {
    block_sigpipe_on_this_thread();
    std::deque<Job> jobs;
    while (true) {
      const bool keep_going = take_queue(jobs);
      if (!keep_going) break;
      while (!jobs.empty()) {
        Job job = std::move(jobs.front());
        jobs.pop_front();
        run_job(std::move(job));
      }
      int still_running = 0;
      curl_multi_perform(multi.get(), &still_running);
      finish_done_transfers();
      curl_multi_poll(multi.get(), nullptr, 0, idle_poll_ms, nullptr);
    }
    abort_everything(jobs);
    std::deque<Job> late;
    (void)take_queue(late);
    abort_everything(late);
  }
};

std::variant<std::unique_ptr<CurlTaskRuntime>, std::string> CurlTaskRuntime::start() {
  if (const CURLcode code = initialise_curl_once(); code != CURLE_OK) {
    return std::string(curl_easy_strerror(code));
  }
  auto core = std::make_shared<Core>();
  core->multi.reset(curl_multi_init());
  if (!core->multi) return std::string("cannot create a curl multi handle");
  // A wakeup that works now keeps working; the one it leaves pending only makes the worker's
  // first look at the queue come at once.
  if (curl_multi_wakeup(core->multi.get()) == CURLM_OK) core->idle_poll_ms = kIdlePollMs;
  try {
    std::thread worker([core] { core->run(); });
    return std::unique_ptr<CurlTaskRuntime>(
        new CurlTaskRuntime(std::move(core), std::move(worker)));
  } catch (const std::system_error& error) {
    return std::string("cannot start the HTTP worker thread: ") + error.what();
  }
}

CurlTaskRuntime::CurlTaskRuntime(std::shared_ptr<Core> core, std::thread worker)
    : core_(std::move(core)), worker_(std::move(worker)) {}

CurlTaskRuntime::~CurlTaskRuntime() {
  core_->stop();
  // The last owner may let go from inside a callback on the worker: it cannot wait for
  // itself, and the worker keeps its own reference to the core until it has wound down.
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

void CurlTaskRuntime::submit(std::unique_ptr<CurlTransfer> transfer) {
  core_->enqueue(std::move(transfer));
}

void CurlTaskRuntime::post(std::function<void()> task) {
  core_->enqueue(std::move(task));
}

}  // namespace nimbra::runtime
