/*
 * Builds scripted HTTP replies as lists of steps and plays them to a client. Factories choose the
 * status, content type and mode, and chained calls append steps or set faults. The route table
 * hands out each queued reply once, then copies of a standing one; it is locked during lookup, and
 * replies leave it by value, so playing one needs no lock. Sending first resolves replies made on
 * demand, then applies hang, delay and headers in that order, and last the body.
 */
#include "testutil/fake_reply.h"

namespace vornami::testutil {

using std::chrono::milliseconds;

FakeReply FakeReply::Json(std::string body, int status) {
  FakeReply r;
  r.status_ = status;
  r.steps_.push_back({Step::kWrite, std::move(body)});
  return r;
}

FakeReply FakeReply::Text(int status, std::string body, std::string content_type) {
  FakeReply r = Json(std::move(body), status);
  r.content_type_ = std::move(content_type);
  return r;
}

FakeReply FakeReply::Stream(int status) {
  FakeReply r;
  r.status_ = status;
  r.content_type_ = "application/x-ndjson";
  r.chunked_ = true;
  return r;
}

FakeReply FakeReply::Events(int status) {
  FakeReply r = Stream(status);
  r.content_type_ = "text/event-stream";
  return r;
}

// The function runs only when the reply is sent, so it can look at the actual request.
FakeReply FakeReply::From(std::function<FakeReply(const RecordedRequest&)> make) {
  FakeReply r;
  r.make_ = std::move(make);
  return r;
}

FakeReply& FakeReply::Line(std::string json) {
  json += '\n';
  steps_.push_back({Step::kWrite, std::move(json)});
  return *this;
}

// Adds no newline, unlike Line, so a test can send partial or malformed lines.
FakeReply& FakeReply::Raw(std::string bytes) {
  steps_.push_back({Step::kWrite, std::move(bytes)});
  return *this;
}

FakeReply& FakeReply::Pause(milliseconds d) {
  // Without this the reply would take the plain path in Send, which joins the data and ignores the
  // pause.
  chunked_ = true;
  steps_.push_back({Step::kPause, "", d});
  return *this;
}

FakeReply& FakeReply::Stall() {
  chunked_ = true;
  steps_.push_back({Step::kStall, ""});
  return *this;
}

FakeReply& FakeReply::Cut() {
  chunked_ = true;
  steps_.push_back({Step::kCut, ""});
  return *this;
}

FakeReply& FakeReply::Delay(milliseconds d) {
  delay_ = d;
  return *this;
}

FakeReply& FakeReply::Hang() {
  hang_ = true;
  return *this;
}

FakeReply& FakeReply::Header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

// ---- ReplyRoutes ----

void ReplyRoutes::Queue(std::string path, FakeReply reply) {
  std::lock_guard lock(mu_);
  queued_[std::move(path)].push_back(std::move(reply));
}

void ReplyRoutes::SetAlways(std::string path, FakeReply reply) {
  std::lock_guard lock(mu_);
  always_.insert_or_assign(std::move(path), std::move(reply));
}

std::optional<FakeReply> ReplyRoutes::Next(std::string_view path) {
  std::lock_guard lock(mu_);
  auto q = queued_.find(path);
  if (q != queued_.end() && !q->second.empty()) {
    // Moved out before pop_front destroys the element.
    FakeReply reply = std::move(q->second.front());
    q->second.pop_front();
    return reply;
  }
  if (auto a = always_.find(path); a != always_.end()) return a->second;
  return std::nullopt;
}

void ReplyRoutes::Send(TestServer& server, const RecordedRequest& rec, FakeReply reply,
                       httplib::Response& res) {
  // A loop, because the function may itself return a reply that is made on demand.
  while (reply.make_) {
    auto make = std::move(reply.make_);
    FakeReply made = make(rec);
    // Faults set on the outer reply (a delay, a hang) still apply.
    if (reply.hang_) made.hang_ = true;
    // The longer delay wins; they are not added: 100 ms outside and 40 ms inside give 100 ms.
    if (reply.delay_ > made.delay_) made.delay_ = reply.delay_;
    for (auto& h : reply.headers_) made.headers_.push_back(h);
    for (auto& s : reply.steps_) {
      if (s.kind != FakeReply::Step::kWrite) made.chunked_ = true;
      made.steps_.push_back(s);
    }
    reply = std::move(made);
  }
  if (reply.hang_) {
    // Sleep returns false once the server stops; until then the loop starts another hour, so the
    // client gets no headers.
    while (server.Sleep(std::chrono::hours(1))) {
    }
    res.status = 503;
    return;
  }
  if (reply.delay_.count() > 0 && !server.Sleep(reply.delay_)) {
    res.status = 503;
    return;
  }
  res.status = reply.status_;
  for (const auto& [k, v] : reply.headers_) res.set_header(k, v);
  if (!reply.chunked_) {
    std::string body;
    for (const auto& s : reply.steps_) body += s.data;
    // An empty 200 reply sets no content, and so no content type.
    if (!body.empty() || reply.status_ != 200) res.set_content(body, reply.content_type_);
    return;
  }
  server.StreamBody(res, reply.content_type_,
                     [steps = std::move(reply.steps_)](StreamWriter& w) {
                       for (const auto& s : steps) {
                         switch (s.kind) {
                           case FakeReply::Step::kWrite:
                             if (!w.Write(s.data)) return false;
                             break;
                           case FakeReply::Step::kPause:
                             if (!w.Sleep(s.pause)) return false;
                             break;
                           case FakeReply::Step::kStall:
                             w.Stall();
                             return false;
                           case FakeReply::Step::kCut:
                             return false;
                         }
                       }
                       return true;
                     });
}

}  // namespace vornami::testutil
