#include "tunnel/forward.hpp"

#include <curl/curl.h>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "tunnel/local_exchange.hpp"
#include "protocol/base64.hpp"

namespace ferrox {
namespace {

struct CurlMultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

// libcurl wants its global set-up done once before any handle exists.
void initCurlOnce() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

struct Job {
  std::int64_t port;
  RequestMessage request;
  std::function<void(ResponseMessage)> done;
  LocalExchange::Clock::time_point deadline;
};

// Idle connections to the local server kept open for reuse.
constexpr long kIdleConnections = 256;

// The multi handle and everything running on it. Shared with the worker thread, so that
// a client destroyed from inside one of its own callbacks stays alive until the worker ends.
class ForwardWorker {
 public:
  explicit ForwardWorker(LocalClientLimits limits) : limits_(limits) {
    initCurlOnce();
    multi_.reset(curl_multi_init());
    if (!multi_) throw std::bad_alloc();
    // By default libcurl keeps only about four idle connections per transfer in flight and
    // closes the rest, so a burst followed by a lull makes the next burst reconnect.
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, kIdleConnections);
  }

  ~ForwardWorker() {
    // Easy handles must leave the multi handle before either is cleaned up.
    for (auto& [easy, running] : running_) curl_multi_remove_handle(multi_.get(), easy);
  }

  void enqueue(Job job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
    }
    curl_multi_wakeup(multi_.get());
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_.get());
  }

  void run() {
    std::vector<Job> jobs;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        jobs.swap(queue_);
      }
      for (auto& job : jobs) begin(std::move(job));
      jobs.clear();

      int active = 0;
      curl_multi_perform(multi_.get(), &active);
      // Finished transfers may start further hops; those must be started before the
      // next wait, or they sit idle until the wait times out.
      if (collectFinished()) continue;

      long wait = 1000;
      long curlWait = -1;
      curl_multi_timeout(multi_.get(), &curlWait);
      if (curlWait >= 0 && curlWait < wait) wait = curlWait;
      if (wait > 0) curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(wait), nullptr);
    }
  }

 private:
  struct Running {
    std::unique_ptr<LocalExchange> exchange;
    std::function<void(ResponseMessage)> done;
  };

  void begin(Job job) {
    Running entry{nullptr, std::move(job.done)};
    std::optional<ResponseMessage> answer;
    try {
      entry.exchange =
          std::make_unique<LocalExchange>(job.port, job.request, limits_, job.deadline);
      if (entry.exchange->start())
        launch(std::move(entry));
      else
        answer = entry.exchange->takeAnswer();
    } catch (const std::exception& e) {
      answer = tunnelErrorResponse(job.request.RequestID,
                                   std::string("local server error: ") + e.what());
    }
    if (answer) deliver(entry.done, std::move(*answer));
  }

  // Runs the exchange's prepared hop on the multi handle.
  void launch(Running entry) {
    CURL* easy = entry.exchange->easy();
    if (CURLMcode rc = curl_multi_add_handle(multi_.get(), easy); rc != CURLM_OK) {
      deliver(entry.done, entry.exchange->failWith(curl_multi_strerror(rc)));
      return;
    }
    running_.emplace(easy, std::move(entry));
  }

  // Handles every finished transfer. True when any of them started a further hop.
  bool collectFinished() {
    bool started = false;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;
      auto it = running_.find(easy);
      if (it == running_.end()) continue;
      curl_multi_remove_handle(multi_.get(), easy);
      Running entry = std::move(it->second);
      running_.erase(it);

      std::optional<ResponseMessage> answer;
      try {
        if (entry.exchange->finish(result)) {
          launch(std::move(entry));
          started = true;
          continue;
        }
        answer = entry.exchange->takeAnswer();
      } catch (const std::exception& e) {
        answer = entry.exchange->failWith(e.what());
      }
      deliver(entry.done, std::move(*answer));
    }
    return started;
  }

  void deliver(std::function<void(ResponseMessage)>& done, ResponseMessage answer) {
    try {
      done(std::move(answer));
    } catch (const std::exception& e) {
      logLine(std::string("local forwarding: answer hand-over failed: ") + e.what());
    }
  }

  LocalClientLimits limits_;
  CurlMulti multi_;
  std::unordered_map<CURL*, Running> running_;
  std::mutex mutex_;
  std::vector<Job> queue_;
  bool stopping_ = false;
};

}  // namespace

struct LocalHttpClient::Impl {
  LocalClientLimits limits;
  std::shared_ptr<ForwardWorker> worker;
  std::thread thread;
};

LocalHttpClient::LocalHttpClient(LocalClientLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->worker = std::make_shared<ForwardWorker>(limits);
  impl_->thread = std::thread([worker = impl_->worker] { worker->run(); });
}

LocalHttpClient::~LocalHttpClient() {
  impl_->worker->stop();
  // From one of this client's own callbacks the worker cannot be joined; it ends by
  // itself once the callback returns, and its shared state goes with it.
  if (impl_->thread.get_id() == std::this_thread::get_id())
    impl_->thread.detach();
  else
    impl_->thread.join();
}

void LocalHttpClient::forward(std::int64_t port, RequestMessage request,
                              std::function<void(ResponseMessage)> done) {
  // The time limit runs from the hand-over, not from when the worker gets to it.
  const auto deadline = LocalExchange::Clock::now() + impl_->limits.timeout;
  impl_->worker->enqueue(Job{port, std::move(request), std::move(done), deadline});
}

ResponseMessage forwardToLocal(LocalHttpClient& client, std::int64_t port, RequestMessage request) {
  std::promise<ResponseMessage> answer;
  auto ready = answer.get_future();
  client.forward(port, std::move(request),
                 [&answer](ResponseMessage response) { answer.set_value(std::move(response)); });
  return ready.get();
}

ResponseMessage tunnelErrorResponse(std::string_view requestID, std::string_view text) {
  ResponseMessage response;
  response.RequestID = std::string(requestID);
  response.Status = 502;
  response.Headers = {{"Content-Type", "text/plain"}};
  response.Body = base64Encode(text);
  return response;
}

}  // namespace ferrox
