#include "httpserve/response.h"

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <httplib.h>

#include "base/text.h"
#include "httpserve/internal/connection.h"

namespace vornami::httpserve {

// ---- RecordingResponse ------------------------------------------------------

namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

void SetIn(HeaderList& headers, std::string_view name, std::string_view value) {
  for (auto& [n, v] : headers) {
    if (base::EqualFold(n, name)) {
      v = std::string(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

}  // namespace

void RecordingResponse::SetHeader(std::string_view name, std::string_view value) {
  std::lock_guard lock(mu_);
  if (status_ == 0) SetIn(headers_, name, value);
}

void RecordingResponse::SendHeaderLocked(int status) {
  if (status_ == 0) status_ = status;
}

void RecordingResponse::WriteHeader(int status) {
  std::lock_guard lock(mu_);
  SendHeaderLocked(status);
}

bool RecordingResponse::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  SendHeaderLocked(200);
  if (gone_) return false;
  body_.append(data);
  changed_.notify_all();
  return true;
}

void RecordingResponse::Flush() {
  std::lock_guard lock(mu_);
  SendHeaderLocked(200);
  ++flushes_;
}

bool RecordingResponse::ClientGone() const {
  std::lock_guard lock(mu_);
  return gone_;
}

void RecordingResponse::SetClientGone() {
  std::lock_guard lock(mu_);
  gone_ = true;
}

int RecordingResponse::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::string RecordingResponse::Header(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& [n, v] : headers_) {
    if (base::EqualFold(n, name)) return v;
  }
  return "";
}

HeaderList RecordingResponse::Headers() const {
  std::lock_guard lock(mu_);
  return headers_;
}

std::string RecordingResponse::body() const {
  std::lock_guard lock(mu_);
  return body_;
}

int RecordingResponse::flushes() const {
  std::lock_guard lock(mu_);
  return flushes_;
}

bool RecordingResponse::WaitForBody(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout,
                           [&] { return body_.find(text) != std::string::npos; });
}

// ---- Adapt ------------------------------------------------------------------

namespace {

// How often a waiting server thread looks whether the client is still there.
constexpr std::chrono::milliseconds kPollSlice{100};
// Unflushed bytes beyond this go out as a stream anyway.
constexpr size_t kStreamThreshold = 64 << 10;
// A writer waits while this much is still unsent (a slow client).
constexpr size_t kMaxPending = 4 << 20;

bool ServerManaged(std::string_view name) {
  for (std::string_view h : {"Connection", "Keep-Alive", "Content-Length", "Transfer-Encoding"}) {
    if (base::EqualFold(name, h)) return true;
  }
  return false;
}

// Threads that ran a handler wait a while for the next one: on a busy
// machine a new thread waits far longer for its first turn on a CPU than a
// waiting one takes to wake, and every request paid that wait.
class HandlerThreads {
 public:
  static HandlerThreads& Get() {
    static auto* threads = new HandlerThreads();  // lives until the process ends
    return *threads;
  }

  // Runs `job` on a waiting thread, else on a new one; false when no thread
  // could be made.
  bool Run(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      if (idle_ > 0) {
        jobs_.push_back(std::move(job));
        --idle_;  // that thread is taken
        changed_.notify_one();
        return true;
      }
    }
    try {
      std::thread([this, job = std::move(job)]() mutable {
        job();
        job = nullptr;
        Wait();
      }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

 private:
  static constexpr size_t kMaxIdle = 64;
  static constexpr std::chrono::seconds kIdleLife{30};

  // Takes queued jobs until none came for kIdleLife, then the thread ends.
  // `idle_` counts the waiting threads no queued job has claimed yet.
  void Wait() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (idle_ >= kMaxIdle) return;
      ++idle_;
      if (!changed_.wait_for(lock, kIdleLife, [this] { return !jobs_.empty(); })) {
        --idle_;
        return;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;  // guards the members below
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
};

// What the handler's thread and the server's thread share for one request.
// `mu` guards every member but `ctx`.
struct Exchange {
  explicit Exchange(base::Context c) : ctx(std::move(c)) {}

  base::Context ctx;
  std::mutex mu;
  std::condition_variable changed;
  HeaderList headers;
  int status = 0;        // 0: not sent yet
  std::string pending;   // written, not yet handed to the server
  bool flush_wanted = false;
  bool streaming = false;  // the server sends a chunked stream
  bool finished = false;   // the handler returned
  bool gone = false;       // the client left (or the answer is over)

  // Waits until the handler returned.
  void Join() {
    std::unique_lock lock(mu);
    changed.wait(lock, [this] { return finished; });
  }

  // Marks the client gone and ends the handler's context.
  void Gone() {
    {
      std::lock_guard lock(mu);
      if (gone) return;
      gone = true;
      changed.notify_all();
    }
    ctx.Cancel();
  }
};

class AdaptedWriter final : public ResponseWriter {
 public:
  explicit AdaptedWriter(Exchange& ex) : ex_(ex) {}

  void SetHeader(std::string_view name, std::string_view value) override {
    std::lock_guard lock(ex_.mu);
    if (ex_.status == 0) SetIn(ex_.headers, name, value);
  }

  void WriteHeader(int status) override {
    std::lock_guard lock(ex_.mu);
    if (ex_.status == 0) ex_.status = status;
  }

  bool Write(std::string_view data) override {
    std::unique_lock lock(ex_.mu);
    if (ex_.status == 0) ex_.status = 200;
    ex_.changed.wait(lock, [&] { return ex_.gone || ex_.pending.size() < kMaxPending; });
    if (ex_.gone) return false;
    ex_.pending.append(data);
    if (ex_.pending.size() >= kStreamThreshold) {
      ex_.flush_wanted = true;
      ex_.changed.notify_all();
    }
    return true;
  }

  bool CanFlush() const override { return true; }

  void Flush() override {
    std::lock_guard lock(ex_.mu);
    if (ex_.status == 0) ex_.status = 200;
    ex_.flush_wanted = true;
    ex_.changed.notify_all();
  }

  bool ClientGone() const override {
    std::lock_guard lock(ex_.mu);
    return ex_.gone;
  }

 private:
  Exchange& ex_;
};

void RunHandler(const Handler& handler, const httplib::Request& req, Exchange& ex) {
  AdaptedWriter w(ex);
  try {
    handler(ex.ctx, req, w);
  } catch (const std::exception&) {
    // A handler that throws answers 500 unless it already sent a status.
    w.WriteHeader(500);
  }
  std::lock_guard lock(ex.mu);
  if (ex.status == 0) ex.status = 200;
  ex.finished = true;
  ex.changed.notify_all();
}

// Sends the pending bytes as the stream's next chunk; called by the server's
// thread until the handler finished and everything went out.
bool Pump(Exchange& ex, httplib::DataSink& sink) {
  std::unique_lock lock(ex.mu);
  ex.changed.wait_for(lock, kPollSlice, [&] {
    return ex.gone || ex.finished || (ex.flush_wanted && !ex.pending.empty());
  });
  if (ex.gone) return false;
  if (!ex.pending.empty() && (ex.flush_wanted || ex.finished)) {
    std::string chunk = std::move(ex.pending);
    ex.pending.clear();
    ex.flush_wanted = false;
    ex.changed.notify_all();  // writers waiting for room
    lock.unlock();
    if (!sink.write(chunk.data(), chunk.size())) {
      ex.Gone();
      return false;
    }
    return true;
  }
  if (ex.finished) {
    lock.unlock();
    sink.done();
    return true;
  }
  // Nothing to send yet: look whether the client is still there.
  lock.unlock();
  if (!sink.is_writable()) {
    ex.Gone();
    return false;
  }
  return true;
}

}  // namespace

std::function<void(const httplib::Request&, httplib::Response&)> Adapt(Handler handler,
                                                                      base::Context parent) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  return [shared, parent](const httplib::Request& req, httplib::Response& res) {
    auto ex = std::make_shared<Exchange>(parent.WithCancel());
    // `req` outlives the handler: the server's thread waits for it below
    // or, for a stream, in the releaser, before the request is dropped.
    if (!HandlerThreads::Get().Run([shared, ex, &req] { RunHandler(*shared, req, *ex); })) {
      res.status = 503;
      res.set_content("server busy\n", "text/plain; charset=utf-8");
      return;
    }

    const int sock = internal::CurrentConnection();
    {
      std::unique_lock lock(ex->mu);
      while (!ex->finished && !ex->flush_wanted) {
        ex->changed.wait_for(lock, kPollSlice);
        if (ex->finished || ex->flush_wanted || ex->gone) break;
        if (sock >= 0 && internal::PeerClosed(sock)) {
          lock.unlock();
          ex->Gone();
          lock.lock();
        }
      }
      res.status = ex->status == 0 ? 200 : ex->status;
      std::string content_type;
      for (const auto& [name, value] : ex->headers) {
        if (ServerManaged(name)) continue;
        if (base::EqualFold(name, "Content-Type")) {
          content_type = value;
          continue;
        }
        res.set_header(name, value);
      }
      if (ex->finished) {
        if (!content_type.empty()) res.set_header("Content-Type", content_type);
        res.body = std::move(ex->pending);
        ex->pending.clear();
      } else {
        ex->streaming = true;
      }
      if (!ex->streaming) {
        lock.unlock();
        ex->Join();
        return;
      }
      if (content_type.empty()) content_type = "application/octet-stream";
      res.set_chunked_content_provider(
          content_type, [ex](size_t, httplib::DataSink& sink) { return Pump(*ex, sink); },
          // Runs when the response is dropped, whatever happened to the
          // stream: a handler still writing learns the answer is over.
          [ex](bool) {
            ex->Gone();
            ex->Join();
          });
    }
  };
}

}  // namespace vornami::httpserve
