// An in-process HTTP server on 127.0.0.1 (plain, or TLS with a given certificate) that answers through
// a function and records every request. Answers can hold back their headers or stop mid-body until
// the stand-in is destroyed, so time-outs can be proven.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string content_type;
  std::optional<std::string> authorization;
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool stall_before_headers = false;
  // Sends this many bytes of the body, then nothing more.
  std::optional<std::size_t> stall_after_bytes = std::nullopt;
  // Sends this many bytes of the body, then closes the connection.
  std::optional<std::size_t> close_after_bytes = std::nullopt;
  // Waits this long before the headers, and again before the body.
  std::chrono::milliseconds delay{0};
  // Sent as the Location header when not empty.
  std::string location = {};
  // Sends the body chunked (no Content-Length), this many bytes a chunk, pausing this long before each.
  std::optional<std::size_t> chunk_bytes = std::nullopt;
  std::chrono::milliseconds chunk_pause{0};
};

class HttpStandIn {
 public:
  using Handler = std::function<Answer(const RecordedRequest&)>;

  explicit HttpStandIn(Handler handler) : server_(std::make_unique<httplib::Server>()) { start(std::move(handler)); }

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  HttpStandIn(Handler handler, const std::string& cert_path, const std::string& key_path)
      : server_(std::make_unique<httplib::SSLServer>(cert_path.c_str(), key_path.c_str())), tls_(true) {
    start(std::move(handler));
  }
#endif

  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  ~HttpStandIn() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  [[nodiscard]] std::string base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  // Answers that come before the handler's, oldest first.
  void push_answer(Answer answer) {
    std::lock_guard lock(mutex_);
    scripted_.push_back(std::move(answer));
  }

  [[nodiscard]] std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  [[nodiscard]] std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

 private:
  void start(Handler handler) {
    handler_ = std::move(handler);
    auto route = [this](const httplib::Request& request, httplib::Response& response) { answer(request, response); };
    server_->Post(".*", route);
    server_->Get(".*", route);
    server_->Put(".*", route);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so wait for it.
    while (!server_->is_running()) std::this_thread::yield();
  }

  // Blocks until the stand-in goes away or `delay` passes; true when it went away.
  bool hold(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    if (delay.count() == 0) {
      released_changed_.wait(lock, [this] { return released_; });
      return true;
    }
    return released_changed_.wait_for(lock, delay, [this] { return released_; });
  }

  void answer(const httplib::Request& request, httplib::Response& response) {
    RecordedRequest recorded{
        .method = request.method,
        .path = request.path,
        .body = request.body,
        .content_type = request.get_header_value("Content-Type"),
        .authorization = request.has_header("Authorization") ? std::optional(request.get_header_value("Authorization"))
                                                             : std::nullopt,
    };
    std::optional<Answer> scripted;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(recorded);
      if (!scripted_.empty()) {
        scripted = std::move(scripted_.front());
        scripted_.pop_front();
      }
    }
    Answer reply = scripted ? std::move(*scripted) : handler_(recorded);
    if (reply.stall_before_headers) {
      hold(std::chrono::milliseconds(0));
      return;
    }
    if (reply.delay.count() > 0 && hold(reply.delay)) return;
    response.status = reply.status;
    if (!reply.location.empty()) response.set_header("Location", reply.location);
    if (reply.close_after_bytes) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      std::size_t part = *reply.close_after_bytes;
      response.set_content_provider(body->size(), reply.content_type.c_str(),
                                    [body, part](std::size_t, std::size_t, httplib::DataSink& sink) {
                                      sink.write(body->data(), part);
                                      return false;
                                    });
      return;
    }
    if (reply.chunk_bytes) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      std::size_t size = std::max<std::size_t>(*reply.chunk_bytes, 1);
      std::chrono::milliseconds pause = reply.chunk_pause;
      response.set_chunked_content_provider(reply.content_type.c_str(),
                                            [this, body, size, pause](std::size_t offset, httplib::DataSink& sink) {
                                              if (pause.count() > 0 && hold(pause)) return false;
                                              if (offset >= body->size()) {
                                                sink.done();
                                                return true;
                                              }
                                              sink.write(body->data() + offset, std::min(size, body->size() - offset));
                                              return true;
                                            });
      return;
    }
    if (!reply.stall_after_bytes && reply.delay.count() == 0) {
      response.set_content(reply.body, reply.content_type.c_str());
      return;
    }
    auto body = std::make_shared<std::string>(std::move(reply.body));
    std::size_t first_part = reply.stall_after_bytes.value_or(0);
    std::chrono::milliseconds delay = reply.delay;
    bool stall = reply.stall_after_bytes.has_value();
    response.set_content_provider(
        body->size(), reply.content_type.c_str(),
        [this, body, first_part, delay, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (stall) {
            if (offset == 0) sink.write(body->data(), first_part);
            hold(std::chrono::milliseconds(0));
            return false;
          }
          if (hold(delay)) return false;
          sink.write(body->data() + offset, body->size() - offset);
          return true;
        });
  }

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  Handler handler_;

  mutable std::mutex mutex_;
  std::condition_variable released_changed_;
  bool released_ = false;
  std::deque<Answer> scripted_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace test
