#include "httpserve/response.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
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
  if (gone_ || ended_) return false;
  body_.append(data);
  changed_.notify_all();
  return true;
}

void RecordingResponse::Flush() {
  std::lock_guard lock(mu_);
  SendHeaderLocked(200);
  ++flushes_;
  sent_ = body_.size();
}

bool RecordingResponse::ClientGone() const {
  std::lock_guard lock(mu_);
  return gone_;
}

void RecordingResponse::SetClientGone() {
  std::lock_guard lock(mu_);
  gone_ = true;
}

void RecordingResponse::End() {
  std::lock_guard lock(mu_);
  SendHeaderLocked(200);
  ended_ = true;
  sent_ = body_.size();
  changed_.notify_all();
}

bool RecordingResponse::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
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

std::string RecordingResponse::sent() const {
  std::lock_guard lock(mu_);
  return body_.substr(0, sent_);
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

// Unflushed bytes beyond this go out as a stream anyway.
constexpr size_t kStreamThreshold = 64 << 10;

bool ServerManaged(std::string_view name) {
  for (std::string_view h : {"Connection", "Keep-Alive", "Content-Length", "Transfer-Encoding"}) {
    if (base::EqualFold(name, h)) return true;
  }
  return false;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocol";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choice";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 306: return "unused";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "Internal Server Error";
  }
}

// One request's answer. The handler runs on the server's thread and a
// stream goes straight to the connection, one send per flush: no other
// thread passes the bytes on. `mu_` guards the members below it but
// `gone_`, and orders the sends of the handler and the tasks it started.
class Exchange final : public ResponseWriter {
 public:
  Exchange(base::Context ctx, const httplib::Request& req, internal::Connection* conn)
      : ctx_(std::move(ctx)), req_(req), conn_(req.method == "HEAD" ? nullptr : conn) {}

  const base::Context& ctx() const { return ctx_; }

  void SetHeader(std::string_view name, std::string_view value) override {
    std::lock_guard lock(mu_);
    if (status_ == 0) SetIn(headers_, name, value);
  }

  void WriteHeader(int status) override {
    std::lock_guard lock(mu_);
    if (status_ == 0) status_ = status;
  }

  bool Write(std::string_view data) override {
    std::unique_lock lock(mu_);
    if (status_ == 0) status_ = 200;
    if (gone_ || ended_) return false;
    pending_.append(data);
    if (pending_.size() >= kStreamThreshold) SendLocked(lock, false);
    return true;
  }

  bool CanFlush() const override { return true; }

  void Flush() override {
    std::unique_lock lock(mu_);
    if (status_ == 0) status_ = 200;
    if (!ended_) SendLocked(lock, false);
  }

  bool ClientGone() const override { return gone_; }

  // Without a connection to stream on, the answer still goes out whole at
  // the end; only later writes are dropped.
  void End() override {
    std::unique_lock lock(mu_);
    if (status_ == 0) status_ = 200;
    if (ended_) return;
    ended_ = true;
    if (conn_ != nullptr) SendLocked(lock, true);
  }

  // Marks the client gone and ends the handler's context. Takes no lock: the
  // watcher calls it while a send to that client may still hold one.
  void Gone() {
    if (!gone_.exchange(true)) ctx_.Cancel();
  }

  // After the handler returned: a stream is ended on the connection, any
  // other answer goes into `res` for the server to send.
  void Finish(httplib::Response& res) {
    std::unique_lock lock(mu_);
    if (status_ == 0) status_ = 200;
    res.status = status_;
    if (streaming_) {
      if (!ended_) SendLocked(lock, true);
      conn_->Answered();
      return;
    }
    for (const auto& [name, value] : headers_) {
      if (!ServerManaged(name)) res.set_header(name, value);
    }
    res.body = std::move(pending_);
    pending_.clear();
  }

 private:
  // The status line and headers of a stream, as the server writes them.
  std::string HeadLocked() const {
    httplib::Headers headers;  // in the server's order
    bool typed = false;
    for (const auto& [name, value] : headers_) {
      if (ServerManaged(name)) continue;
      if (name.find_first_of("\r\n") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos) {
        continue;  // the server drops these too
      }
      if (base::EqualFold(name, "Content-Type")) {
        headers.emplace("Content-Type", value);
        typed = true;
        continue;
      }
      headers.emplace(name, value);
    }
    if (!typed) headers.emplace("Content-Type", "application/octet-stream");
    if (conn_->LastRequest() || req_.get_header_value("Connection") == "close") {
      headers.emplace("Connection", "close");
    } else {
      headers.emplace("Keep-Alive", fmt::format("timeout={}, max={}", conn_->KeepAliveTimeoutSec(),
                                                conn_->KeepAliveMaxCount()));
    }
    headers.emplace("Transfer-Encoding", "chunked");
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
    for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
    head += "\r\n";
    return head;
  }

  // Sends what was written as the stream's next chunk (the head first),
  // and with `last` the stream's end. Without a connection to stream on,
  // everything waits for the one answer at the end.
  void SendLocked(std::unique_lock<std::mutex>& lock, bool last) {
    if (conn_ == nullptr || gone_) return;
    std::string out;
    if (!streaming_) {
      out = HeadLocked();
      streaming_ = true;
    }
    if (!pending_.empty()) {
      out += fmt::format("{:x}\r\n", pending_.size());
      out += pending_;
      out += "\r\n";
      pending_.clear();
    }
    if (last) out += "0\r\n\r\n";
    if (out.empty() || conn_->Send(out)) return;
    lock.unlock();
    Gone();
    lock.lock();
  }

  base::Context ctx_;
  const httplib::Request& req_;
  internal::Connection* const conn_;  // null: the answer goes out whole at the end
  mutable std::mutex mu_;
  HeaderList headers_;
  int status_ = 0;        // 0: not set yet
  std::string pending_;   // written, not yet sent
  bool streaming_ = false;  // the head went out: the answer is a chunked stream
  bool ended_ = false;      // End was called: nothing more is written
  std::atomic<bool> gone_{false};  // the client left
};

}  // namespace

std::function<void(const httplib::Request&, httplib::Response&)> Adapt(Handler handler,
                                                                      base::Context parent) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  return [shared, parent](const httplib::Request& req, httplib::Response& res) {
    internal::Connection* conn = internal::CurrentConnection();
    Exchange ex(parent.WithCancel(), req, conn);
    uint64_t watch =
        conn == nullptr ? 0 : internal::WatchHangUp(conn->socket(), [&ex] { ex.Gone(); });
    try {
      (*shared)(ex.ctx(), req, ex);
    } catch (...) {
      // A handler that throws answers 500 unless it already sent a status.
      ex.WriteHeader(500);
    }
    internal::Unwatch(watch);
    ex.Finish(res);
  };
}

}  // namespace vornami::httpserve
