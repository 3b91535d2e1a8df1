/*
 * Runs HTTP requests through libcurl, either to the end with a capped body or as a stream read bit
 * by bit. Both ways go through Exchange, which makes one Transfer per hop, starts it, waits for
 * its headers and follows redirects within the origin. A Transfer borrows a pair of handles from
 * the client's Pool; its callbacks fill the headers and the buffer while Pump drives libcurl and
 * watches the time-outs. Do then waits for the end, while CurlStream pumps as its caller reads.
 * The handles go back to the Pool after a clean end and are closed otherwise.
 */
#include "httpclient/httpclient.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/text.h"

namespace vornami::httpclient {
namespace {

using base::Error;
using base::ErrorCode;
using Clock = std::chrono::steady_clock;

// Any number of clients and threads may call this; call_once makes the later ones wait until the
// first has finished. Pool's sessions call it before they use libcurl, which happens before the
// body of Client's constructor runs.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "POST" -> "Post", as Go names the operation of a failed request.
std::string OpName(std::string_view method) {
  // Start sends an empty method as GET, so the message names it the same way.
  if (method.empty()) return "Get";
  std::string out = base::ToLower(method);
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Whole seconds come first: 90000 gives "90s" and 0 gives "0s". Below a second 250 gives "250ms",
// and the rest, such as 1500, gives "1.5s".
std::string FormatMillis(milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
}

// The transport's view with the host lower-cased, for comparing origins.
std::optional<URLParts> ParseUrl(const std::string& url) {
  // ParseURL returns a copy, so lower-casing the host here leaves its cached entry as it was.
  auto parts = ParseURL(url);
  if (parts) parts->host = base::ToLower(parts->host);
  return parts;
}

// The URL as shown in messages: a password in it is masked, as Go does.
std::string RedactedUrl(const std::string& url, bool has_password) {
  // Without a password the text is shown exactly as the caller wrote it, and a second parse is
  // spared.
  if (!has_password) return url;
  CURLU* u = curl_url();
  std::string out = url;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_PASSWORD, "xxxxx", 0) == CURLUE_OK) {
    char* v = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &v, 0) == CURLUE_OK && v != nullptr) {
      out = v;
      curl_free(v);
    }
  }
  curl_url_cleanup(u);
  return out;
}

bool HasHeader(const Headers& headers, std::string_view name) {
  return HeaderValue(headers, name).has_value();
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Refuses blanks, control characters and bytes outside ASCII. A colon would end the name
    // early, since the header is built as "name: value".
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  // A line end in a value would begin a new header line, and a NUL would cut the value short,
  // because libcurl takes the line as a C string.
  return value.find_first_of("\r\n", 0) == std::string_view::npos &&
         value.find('\0') == std::string_view::npos;
}

// Idle handles of one client: each multi handle keeps the connections of its
// finished transfers open for the next request, and the easy handle that ran
// on it is kept too (reset before its next use): making a fresh one for every
// request costs more than the reset.
struct Pool {
  struct Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;  // nullptr: none kept
  };

  std::mutex mu;  // guards idle
  std::vector<Handles> idle;
  // How many handle pairs may wait in `idle`. This and max_connects are set by Client's
  // constructor before any request runs.
  size_t capacity = 1;
  long max_connects = 5;

  // TLS sessions of every handle of the client: a connection opened beside a
  // busy one, or after the server closed the last, resumes the session
  // instead of making a full handshake. (A handle that is used again keeps
  // its own sessions anyway.)
  struct Sessions {
    // May stay nullptr when libcurl cannot make it; Start then leaves sharing out and requests
    // still work.
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mu;  // one per kind, as libcurl may nest them
    Sessions() {
      // The members of a Pool are built before the body of Client's constructor, so libcurl has to
      // be set up here.
      GlobalInit();
      share = curl_share_init();
      if (share == nullptr) return;
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Sessions::Lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Sessions::Unlock);
      // libcurl keeps this address for its lock calls, so the object must stay where it is; the
      // mutexes inside already rule out a copy or a move.
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Sessions() {
      // libcurl refuses to free a share that a handle still uses, hence the rule that the handles
      // go first.
      if (share != nullptr) curl_share_cleanup(share);
    }
    static void Lock(CURL*, curl_lock_data kind, curl_lock_access, void* self) {
      // Locked in one callback and unlocked in another, so a scoped guard cannot be used.
      static_cast<Sessions*>(self)->mu.at(kind).lock();
    }
    static void Unlock(CURL*, curl_lock_data kind, void* self) { static_cast<Sessions*>(self)->mu.at(kind).unlock(); }
  };
  // Outlives every handle: ~Pool closes the idle ones before its members end.
  Sessions sessions;

  // Either member may be nullptr when libcurl is out of memory.
  Handles Get() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        // The pair returned last is taken first, as its connections have been idle for the
        // shortest time.
        Handles h = idle.back();
        idle.pop_back();
        // The reset clears options that still point into the Transfer that used the handle before,
        // such as its callbacks, error buffer and body. Connections and the handle's own TLS
        // sessions survive it.
        if (h.easy != nullptr) curl_easy_reset(h.easy);
        return h;
      }
    }
    // Made after the lock is dropped, so a slow start of libcurl does not hold up other requests.
    Handles h{curl_multi_init(), curl_easy_init()};
    if (h.multi != nullptr) curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, max_connects);
    return h;
  }

  // `h.easy` must no longer be added to `h.multi`.
  void Put(Handles h) {
    {
      std::lock_guard lock(mu);
      // A pair beyond the capacity is closed, and that happens below, outside the lock, since
      // closing may have to end connections.
      if (idle.size() < capacity) {
        idle.push_back(h);
        return;
      }
    }
    Close(h);
  }

  // Copes with a pair of which one half could not be made. Idle connections belong to the multi
  // handle and end with it.
  static void Close(Handles h) {
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
  }

  ~Pool() {
    for (Handles h : idle) Close(h);
  }
};

bool IsRedirect(int status) {
  // 300 and 304 are left out, so such answers go to the caller as they are.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One HTTP exchange (no redirects) driven through its own multi handle, so
// that a cancellation can wake the wait at once.
class Transfer {
 public:
  // Only stores its arguments; handles are first taken in Start. Options and context are copied,
  // so a stream may be read after the caller's own are gone.
  Transfer(std::shared_ptr<Pool> pool, const Options& options, const base::Context& ctx,
           std::optional<Clock::time_point> client_deadline)
      : pool_(std::move(pool)), options_(options), ctx_(ctx), client_deadline_(client_deadline) {}

  // A transfer given up at any point, by an error or a redirect, has its handles closed here.
  // After an earlier Release nothing is left to do.
  ~Transfer() { Release(false); }

  // libcurl holds the address of this object for its callbacks, so it must not be copied or moved.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Must come before WaitHeaders, because the first body bytes can arrive in the same round as the
  // headers.
  void set_body_limit(size_t limit) { body_limit_ = limit; }

  // Checks the request, sets up the handles and queues the transfer; no byte goes out until Pump
  // runs. The checks come before the handles are taken, so a malformed request costs no
  // connection.
  base::Status Start(const Request& req) {
    auto parts = ParseUrl(req.url);
    // Set before the first possible Fail, whose message starts with a label made from them.
    method_ = req.method;
    url_ = req.url;
    url_has_password_ = parts && parts->has_password;
    if (!parts) return Fail(fmt::format("invalid URL {}", base::Quote(req.url)), ErrorCode::kInvalidArgument);
    if (parts->scheme != "http" && parts->scheme != "https") {
      return Fail(fmt::format("unsupported protocol scheme {}", base::Quote(parts->scheme)),
                  ErrorCode::kInvalidArgument);
    }
    https_ = parts->scheme == "https";
    // An IPv6 address needs brackets before its port: "::1" and 443 give "[::1]:443". A host that
    // has its brackets already is left alone.
    host_port_ = parts->host.find(':') != std::string::npos && !parts->host.starts_with("[")
                     ? fmt::format("[{}]:{}", parts->host, parts->port)
                     : fmt::format("{}:{}", parts->host, parts->port);
    host_ = parts->host;

    for (const auto& [name, value] : req.headers) {
      if (!ValidHeaderName(name)) {
        return Fail(fmt::format("net/http: invalid header field name {}", base::Quote(name)),
                    ErrorCode::kInvalidArgument);
      }
      if (!ValidHeaderValue(value)) {
        return Fail(fmt::format("net/http: invalid header field value for {}", base::Quote(name)),
                    ErrorCode::kInvalidArgument);
      }
    }
    // A context that has already ended stops the request before any handle is taken.
    if (ctx_.Done()) return ContextFailure();

    auto handles = pool_->Get();
    // From here on the members own the pair, so each later failure can simply return and leave the
    // closing to the destructor.
    multi_ = handles.multi;
    easy_ = handles.easy;
    if (multi_ == nullptr || easy_ == nullptr) return Fail("libcurl: out of memory", ErrorCode::kUnknown);

    CURL* e = easy_;
    // libcurl fills this buffer on a failure only; CurlText takes an empty first byte to mean that
    // nothing was written.
    errbuf_[0] = '\0';
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_.data());
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are handled by the client so that they never leave the origin.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    if (pool_->sessions.share != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, pool_->sessions.share);
    if (!options_.use_env_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (options_.disable_keep_alives) {
      // The first option avoids an open connection, the second closes this one after use; it takes
      // both to keep every request apart.
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    if (!options_.test_ca_pem.empty()) {
      // CURL_BLOB_COPY makes libcurl take its own copy of the certificates, so the local struct
      // may end with this block.
      curl_blob ca{options_.test_ca_pem.data(), options_.test_ca_pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
    }
    // Our own timers tell the TCP and TLS parts apart; libcurl's covers both
    // (and name resolution) as a backstop.
    if (options_.connect_timeout.count() > 0) {
      // For https both limits are added: 10 s to connect and 10 s for TLS give libcurl 20000 ms.
      // With no connect_timeout the option is not set and libcurl's own default applies.
      long connect_ms = static_cast<long>(options_.connect_timeout.count());
      if (https_) connect_ms += static_cast<long>(std::max<long long>(0, options_.tls_handshake_timeout.count()));
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    }
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS,
                     static_cast<long>(options_.expect_continue_timeout.count()));
    auto idle_conn_s = std::chrono::duration_cast<std::chrono::seconds>(options_.idle_conn_timeout).count();
    // The option counts whole seconds, so 500 ms would become 0; it is raised to 1.
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<long long>(1, idle_conn_s)));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 15L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    // The callbacks find their Transfer through these pointers, which therefore have to stay valid
    // until Release takes the easy handle out.
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    // Called when the connection is up, TLS included, and before the request is sent; CheckTimers
    // uses it to move from the connect limits to the header limit.
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::OnPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Transfer::OnSocket);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this);
    // Set only when there is a check to make; otherwise libcurl opens its sockets itself.
    if (options_.connect_check) {
      curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
      curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    }

    const std::string method = req.method.empty() ? "GET" : req.method;
    // libcurl keeps a bare pointer to the body, so it points at this copy and not at the caller's
    // request, which may be gone before the transfer ends.
    body_ = req.body;
    if (method == "HEAD") {
      // Tells libcurl not to wait for a body, which an answer to HEAD lacks even when it states a
      // length.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && body_.empty()) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (body_.empty() && method != "POST" && method != "PUT" && method != "PATCH") {
      // For methods such as DELETE without a body: the request goes out like a GET with another
      // name, so no length header is added.
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      // The size is given explicitly because a body may hold NUL bytes. An empty POST, PUT or
      // PATCH comes here as well and is sent with a length of 0; a GET with a body does too and
      // gets its name back below.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    for (const auto& [name, value] : req.headers) {
      // "Name;" is libcurl's way to send a header with an empty value.
      std::string line = value.empty() ? name + ";" : fmt::format("{}: {}", name, value);
      // libcurl copies the line into the list, so `line` may end with each round; the list itself
      // lives until Release frees it.
      header_list_ = curl_slist_append(header_list_, line.c_str());
    }
    // libcurl's defaults that the caller did not ask for.
    if (!HasHeader(req.headers, "Expect")) header_list_ = curl_slist_append(header_list_, "Expect:");
    // (libcurl would call an empty POST a form.)
    if (!HasHeader(req.headers, "Content-Type")) {
      // A name with a colon and nothing after it makes libcurl leave its own header out, unlike
      // the "Name;" form above, which sends an empty one.
      header_list_ = curl_slist_append(header_list_, "Content-Type:");
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_);

    // The connect limit counts from here.
    start_ = Clock::now();
    last_data_ = start_;
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return Fail("libcurl: cannot add transfer", ErrorCode::kUnknown);
    // Tells Release that the easy handle must be taken out of the multi handle first.
    added_ = true;
    CURLM* m = multi_;
    // The hook may run on the thread that cancels, and curl_multi_wakeup is the one multi call
    // libcurl allows from another thread. It only ends the poll in Pump, which then finds the
    // context done. The lambda holds the handle and not the Transfer.
    hook_ = ctx_.OnCancel([m] { curl_multi_wakeup(m); });
    return {};
  }

  // Pump also returns without error when the transfer has ended, so a second look is needed: an
  // end without headers is a failure, even if libcurl calls it a success.
  base::Status WaitHeaders() {
    auto st = Pump([this] { return headers_done_; });
    if (!st) return st;
    if (!headers_done_) return DoneFailure();
    return {};
  }

  // Waits for more body bytes or the end of the body. An error is reported
  // only once the bytes before it have been taken.
  base::Status WaitBody() {
    // Growth is measured against the size at entry, so bytes that were there already do not end
    // the wait. The caller then has to look at both the buffer and done().
    const size_t had = buf_.size();
    auto st = Pump([this, had] { return buf_.size() > had; });
    if (!st) return st;
    return {};
  }

  base::Status WaitEnd() {
    // The predicate is never true, so Pump runs until the transfer ends or a time-out fires.
    auto st = Pump([] { return false; });
    if (!st) return st;
    // OnWrite stops a body that passes the limit by returning 0, which libcurl reports as a write
    // error; together with truncated_ that is the expected end and no failure.
    if (result_ != CURLE_OK && !(result_ == CURLE_WRITE_ERROR && truncated_)) return DoneFailure();
    return {};
  }

  // The failure that ended the body, if any.
  base::Status EndStatus() {
    if (!done_ || result_ == CURLE_OK || (result_ == CURLE_WRITE_ERROR && truncated_)) return {};
    return DoneFailure();
  }

  // Fails once the context has ended, so buffered data is not handed out
  // after a cancellation.
  base::Status CheckContext() {
    if (ctx_.Done()) return ContextFailure();
    return {};
  }

  // The absolute target of a redirect response, or nullopt.
  std::optional<std::string> RedirectUrl() const {
    char* loc = nullptr;
    // libcurl has already resolved a relative Location against the URL of the request. The string
    // belongs to the easy handle, so it is copied, and this must be called before Release.
    if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &loc) != CURLE_OK || loc == nullptr) {
      return std::nullopt;
    }
    return std::string(loc);
  }

  // Hands the connection back for reuse when the transfer ended cleanly.
  void Release(bool reusable) {
    hook_.reset();  // waits for a running wake-up before the handle goes
    // Has to come before the handles are closed or pooled, because Pool::Put expects an easy
    // handle that no multi handle holds.
    if (easy_ != nullptr && added_) curl_multi_remove_handle(multi_, easy_);
    added_ = false;
    if (header_list_ != nullptr) {
      // The easy handle still points at the list until it is reset.
      if (easy_ != nullptr) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
      curl_slist_free_all(header_list_);
      header_list_ = nullptr;
    }
    if (multi_ != nullptr || easy_ != nullptr) {
      if (reusable && multi_ != nullptr) {
        pool_->Put({multi_, easy_});
      } else {
        Pool::Close({multi_, easy_});
      }
      // Forgetting the pair makes a second call harmless, which the destructor and
      // CurlStream::Close rely on.
      multi_ = nullptr;
      easy_ = nullptr;
    }
  }

  void Finish() { Release(clean_end()); }

  // "Post \"<url>\"", which every error starts with; made only for one.
  const std::string& label() const {
    if (label_.empty()) {
      // Kept once made, as one failure may need it more than once; the member is mutable for that
      // reason.
      label_ = fmt::format("{} {}", OpName(method_), base::Quote(RedactedUrl(url_, url_has_password_)));
    }
    return label_;
  }
  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  std::string& buffer() { return buf_; }
  bool done() const { return done_; }
  // A truncated body does not count as clean, since the rest of it is still on the connection,
  // which cannot serve another request.
  bool clean_end() const { return done_ && result_ == CURLE_OK; }
  bool truncated() const { return truncated_; }

 private:
  base::Status Fail(std::string what, ErrorCode code) {
    return base::Fail(fmt::format("{}: {}", label(), what), code);
  }

  base::Status ContextFailure() {
    // Everything but a cancellation is told as a passed deadline. That covers the call from
    // CheckTimers that has seen the deadline go by on its own clock.
    Error err = ctx_.Err();
    if (err.code() == ErrorCode::kCanceled) return Fail("context canceled", ErrorCode::kCanceled);
    return Fail("context deadline exceeded", ErrorCode::kDeadlineExceeded);
  }

  std::string OsError() const {
    long os = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os);
    // 0 means that no system call failed, and the callers then fall back to libcurl's text.
    if (os == 0) return "";
    std::string text = std::strerror(static_cast<int>(os));
    // The system writes "Connection refused" where Go writes "connection refused".
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
  }

  std::string CurlText() const {
    // The buffer holds the detail of this very failure; the general text for the code is used when
    // it is empty.
    std::string text = errbuf_[0] != '\0' ? std::string(errbuf_.data()) : curl_easy_strerror(result_);
    return base::TrimSpace(text);
  }

  // Texts follow Go's net/http so callers that look for "connection
  // refused", "i/o timeout" or "EOF" keep working.
  base::Status DoneFailure() {
    // The code tells a caller how far things got: kUnavailable before the headers were complete,
    // kIO once an answer had begun.
    const ErrorCode before = headers_done_ ? ErrorCode::kIO : ErrorCode::kUnavailable;
    switch (result_) {
      case CURLE_OK:
        // Reached from WaitHeaders when the transfer ended without an error but also without
        // complete headers.
        return Fail("EOF", before);
      case CURLE_COULDNT_RESOLVE_HOST:
        return Fail(fmt::format("dial tcp: lookup {}: no such host", host_), ErrorCode::kUnavailable);
      case CURLE_COULDNT_CONNECT: {
        // A refusal by connect_check reaches libcurl as a socket that could not be opened, and so
        // as a failed connect. The stored reason turns it into kPermissionDenied, to be told from
        // a network fault.
        if (!refusal_.empty()) {
          return Fail(fmt::format("dial tcp {}: {}", host_port_, refusal_), ErrorCode::kPermissionDenied);
        }
        std::string os = OsError();
        return Fail(fmt::format("dial tcp {}: connect: {}", host_port_, os.empty() ? CurlText() : os),
                    ErrorCode::kUnavailable);
      }
      case CURLE_OPERATION_TIMEDOUT:
        return ConnectTimeout();
      case CURLE_GOT_NOTHING:
        return Fail("EOF", ErrorCode::kUnavailable);
      case CURLE_PARTIAL_FILE:
        // The server closed before it had sent as many bytes as it announced.
        return Fail("unexpected EOF", before);
      case CURLE_RECV_ERROR: {
        std::string os = OsError();
        return Fail(os.empty() ? CurlText() : fmt::format("read tcp {}: read: {}", host_port_, os), before);
      }
      case CURLE_SEND_ERROR: {
        std::string os = OsError();
        return Fail(os.empty() ? CurlText() : fmt::format("write tcp {}: write: {}", host_port_, os), before);
      }
      case CURLE_UNSUPPORTED_PROTOCOL:
        return Fail(CurlText(), ErrorCode::kInvalidArgument);
      default:
        // Three stages: with headers read it is kIO; with the connection up but no answer it is
        // kUnknown, as the server may have acted on the request; before that it is kUnavailable.
        return Fail(CurlText(), headers_done_ ? ErrorCode::kIO
                                              : (prereq_ ? ErrorCode::kUnknown : ErrorCode::kUnavailable));
    }
  }

  base::Status ConnectTimeout() {
    // libcurl's own limit covers connecting and TLS as one, so the sockets decide which of the two
    // ran out of time.
    if (https_ && TcpConnected()) return Fail("net/http: TLS handshake timeout", ErrorCode::kDeadlineExceeded);
    return Fail(fmt::format("dial tcp {}: i/o timeout", host_port_), ErrorCode::kDeadlineExceeded);
  }

  // libcurl tells only when the whole connection (TLS included) is up; the
  // TCP part is read off the sockets it opened, to time the TLS handshake
  // on its own. (No close callback: a pooled connection outlives this
  // transfer, and libcurl would call it with a stale pointer.)
  bool TcpConnected() {
    // The time stored is that of the first look that finds a connection, not the instant it was
    // made. Once set it stays, so the TLS limit counts from a fixed point.
    if (!tcp_connected_) {
      for (curl_socket_t fd : sockets_) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        // Asking for the peer fails while a socket is still connecting. Several may be under way
        // when a host has more than one address; one that succeeds is enough.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
          tcp_connected_ = Clock::now();
          break;
        }
      }
    }
    return tcp_connected_.has_value();
  }

  // The error of the first time-out that has fired, if any; `next` gets the
  // time until the nearest one.
  std::optional<base::Status> CheckTimers(Clock::time_point now, Clock::time_point wait_start,
                                          Clock::duration& next) {
    // At most a second passes between two looks, because a finished TCP connect is noticed only by
    // looking. Each pending limit below can shorten this.
    next = std::chrono::seconds(1);
    // Tells whether a moment has passed and, if not, brings `next` nearer: with 400 ms left on one
    // limit and 250 ms on another, the wait is 250 ms.
    auto until = [&](Clock::time_point t) -> bool {
      if (now >= t) return true;
      next = std::min<Clock::duration>(next, t - now);
      return false;
    };
    // The caller's context comes first, then the limit for the whole request, then the limit of
    // the current stage, so the first of these names the error when several have passed.
    if (ctx_.Done()) return ContextFailure();
    if (auto d = ctx_.deadline(); d && until(*d)) return ContextFailure();
    if (client_deadline_ && until(*client_deadline_)) {
      return Fail(headers_done_
                      ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                      : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                  ErrorCode::kDeadlineExceeded);
    }
    // One stage is watched at a time: connecting, then TLS, then the wait for headers, then gaps
    // in the body. A limit of zero or less switches its stage off.
    if (!prereq_) {
      if (!TcpConnected()) {
        if (options_.connect_timeout.count() > 0 && until(start_ + options_.connect_timeout)) {
          return Fail(fmt::format("dial tcp {}: i/o timeout", host_port_), ErrorCode::kDeadlineExceeded);
        }
      } else if (https_ && options_.tls_handshake_timeout.count() > 0 &&
                 until(*tcp_connected_ + options_.tls_handshake_timeout)) {
        return Fail("net/http: TLS handshake timeout", ErrorCode::kDeadlineExceeded);
      }
    } else if (!headers_done_) {
      if (options_.response_header_timeout.count() > 0 &&
          until(prereq_time_ + options_.response_header_timeout)) {
        return Fail("net/http: timeout awaiting response headers", ErrorCode::kDeadlineExceeded);
      }
    } else if (options_.idle_timeout.count() > 0 &&
               until(std::max(last_data_, wait_start) + options_.idle_timeout)) {
      return Fail(fmt::format("read tcp {}: i/o timeout (no data for {})", host_port_,
                              FormatMillis(options_.idle_timeout)),
                  ErrorCode::kDeadlineExceeded);
    }
    return std::nullopt;
  }

  base::Status Pump(const std::function<bool()>& ready) {
    // The idle limit counts from this moment if the last data is older, so time the caller spent
    // between two reads is not held against the server. With a limit of 30 s, data at 0 s and a
    // new read at 40 s, it fires at 70 s.
    const Clock::time_point wait_start = Clock::now();
    for (;;) {
      // Asked before any work, so a condition that already holds returns at once, even when a
      // limit has passed meanwhile.
      if (ready() || done_) return {};
      Clock::duration next{};
      if (auto failed = CheckTimers(Clock::now(), wait_start, next)) return *failed;
      int running = 0;
      // Does whatever is possible without waiting; the header, body and socket callbacks run
      // inside this call, on this thread.
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) return Fail(fmt::format("libcurl: {}", curl_multi_strerror(mc)), ErrorCode::kUnknown);
      int queued = 0;
      // The queue is read to its end. The result is stored here because it is reported just once,
      // and the later questions about how the transfer ended all use the stored one.
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (ready() || done_) return {};
      // Looked at again because the callbacks may have moved the transfer to its next stage, which
      // changes both the limit and the length of the wait.
      if (auto failed = CheckTimers(Clock::now(), wait_start, next)) return *failed;
      // Rounded up, so the poll does not end a moment before the limit and spin: 0.4 ms left
      // becomes 1 ms.
      auto ms = std::chrono::ceil<milliseconds>(next).count();
      // Ends on socket activity, on a timer of libcurl's own, on the wake-up of a cancellation, or
      // after `ms`.
      mc = curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<long long>(1, ms)), nullptr);
      if (mc != CURLM_OK) return Fail(fmt::format("libcurl: {}", curl_multi_strerror(mc)), ErrorCode::kUnknown);
    }
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * count;
    if (t->headers_done_) return len;  // trailers
    // libcurl hands over one header line at a time, with its line end and without a NUL, so the
    // length is what bounds it.
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
      // An empty line ends a block of headers. After "100 Continue" the block is dropped and the
      // final one awaited; from 200 on the headers are complete and later lines are ignored.
      if (code >= 200 || code == 0) {
        t->status_ = static_cast<int>(code);
        t->headers_done_ = true;
      } else {
        t->headers_.clear();  // an interim 1xx response
      }
      return len;
    }
    if (line.starts_with("HTTP/")) {
      t->headers_.clear();
      return len;
    }
    // A line that begins with a blank continues the value before it: "a" followed by a line of a
    // tab and "b" gives "a b".
    if ((line.front() == ' ' || line.front() == '\t') && !t->headers_.empty()) {
      auto& value = t->headers_.back().second;
      value += ' ';
      value += base::TrimSpace(line);
      return len;
    }
    // The first colon divides, so a value may hold more of them; a line without one is skipped.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t->headers_.emplace_back(base::TrimSpace(line.substr(0, colon)),
                             base::TrimSpace(line.substr(colon + 1)));
    return len;
  }

  static size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * count;
    // Restarts the idle limit, whatever the size of the piece.
    t->last_data_ = Clock::now();
    // With a limit of 10, 8 bytes held and 5 arriving, 2 are kept and the body is marked as cut. A
    // body of exactly 10 is not. The buffer cannot pass the limit, so the subtraction below does
    // not wrap.
    if (t->body_limit_ && t->buf_.size() + len > *t->body_limit_) {
      t->buf_.append(data, *t->body_limit_ - t->buf_.size());
      t->truncated_ = true;
      return 0;  // stops the transfer: the rest would be dropped anyway
    }
    t->buf_.append(data, len);
    return len;
  }

  static int OnSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
    // Called for a new socket before it connects. A request on a pooled connection opens none, and
    // its list stays empty.
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Transfer*>(user)->sockets_.push_back(fd);
    return CURL_SOCKOPT_OK;
  }

  // The address libcurl is about to connect to, after its own resolution:
  // the caller's check sees what is dialled, not what a name said earlier.
  static curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(user);
    // Only sockets for a connection to a peer are checked.
    if (purpose == CURLSOCKTYPE_IPCXN) {
      char text[INET6_ADDRSTRLEN] = {};
      const char* ip = nullptr;
      if (addr->family == AF_INET) {
        ip = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_addr, text, sizeof text);
      } else if (addr->family == AF_INET6) {
        ip = inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_addr, text,
                       sizeof text);
      }
      // An address of any other family cannot be shown to the check, so it is refused.
      if (ip == nullptr) {
        t->refusal_ = "refused: not an IP address";
        return CURL_SOCKET_BAD;
      }
      if (auto st = t->options_.connect_check(ip); !st) {
        // The reason is kept here because libcurl learns nothing but that the socket is bad;
        // DoneFailure puts it into the message.
        t->refusal_ = st.error().message();
        return CURL_SOCKET_BAD;
      }
    }
    // SOCK_CLOEXEC keeps the connection from being inherited by programs this process starts. A
    // failed call gives -1, which libcurl reads as a bad socket.
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }

  static int OnPrereq(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->prereq_ = true;
    // The wait for response headers is timed from here, so a slow connect does not use up its
    // time.
    t->prereq_time_ = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  // Shared, so a stream can still return its handles after the Client that opened it is gone.
  std::shared_ptr<Pool> pool_;
  Options options_;
  base::Context ctx_;
  std::optional<Clock::time_point> client_deadline_;
  // While it is set a cancellation may touch multi_, so Release drops it before anything else.
  base::Context::CancelHook hook_;

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  bool added_ = false;
  curl_slist* header_list_ = nullptr;
  std::string body_;
  std::array<char, CURL_ERROR_SIZE> errbuf_{};

  std::string method_;
  std::string url_;
  bool url_has_password_ = false;
  mutable std::string label_;
  std::string host_;
  std::string host_port_;
  bool https_ = false;

  Clock::time_point start_;
  Clock::time_point prereq_time_;
  Clock::time_point last_data_;
  bool prereq_ = false;
  std::string refusal_;  // why connect_check refused an address
  std::vector<curl_socket_t> sockets_;  // being connected by this transfer
  std::optional<Clock::time_point> tcp_connected_;
  bool headers_done_ = false;
  int status_ = 0;
  Headers headers_;
  std::string buf_;
  // Unset for streams, whose body is taken as long as it goes on.
  std::optional<size_t> body_limit_;
  bool truncated_ = false;
  bool done_ = false;
  // Has a meaning only once done_ is true.
  CURLcode result_ = CURLE_OK;
};

bool SameOrigin(const std::string& a, const std::string& b) {
  auto pa = ParseUrl(a);
  auto pb = ParseUrl(b);
  return pa && pb && pa->scheme == pb->scheme && pa->host == pb->host && pa->port == pb->port;
}

// The request that follows a redirect response, or nullopt when the response
// is to be returned as it is (no Location, or another origin).
base::Result<std::optional<Request>> FollowRedirect(const Options& options, const Transfer& t,
                                                    const Request& cur, int redirects) {
  // With max_redirects at zero or below the redirect answer itself goes to the caller.
  if (!IsRedirect(t.status()) || options.max_redirects <= 0) return std::nullopt;
  auto target = t.RedirectUrl();
  if (!target || !SameOrigin(cur.url, *target)) return std::nullopt;
  // `redirects` counts those already followed: with a maximum of 3, three are followed and a
  // fourth fails. The origin is checked before, so a redirect elsewhere is returned and not
  // counted.
  if (redirects >= options.max_redirects) {
    return base::Fail(fmt::format("{}: stopped after {} redirects", t.label(), options.max_redirects),
                      ErrorCode::kUnknown);
  }
  // The copy takes all headers along, credentials included, which is acceptable because the target
  // has the same origin.
  Request next = cur;
  next.url = *target;
  const int s = t.status();
  // A POST answered with 301, 302 or 303 goes on as a GET without body; 307 and 308 repeat method
  // and body unchanged.
  if ((s == 301 || s == 302 || s == 303) && cur.method != "GET" && cur.method != "HEAD") {
    next.method = "GET";
    next.body.clear();
    // These two describe the body that has just been dropped.
    std::erase_if(next.headers, [](const auto& h) {
      return base::EqualFold(h.first, "Content-Type") || base::EqualFold(h.first, "Content-Length");
    });
  }
  return next;
}

// Serves reads from the buffer of one Transfer, pumping it when the buffer runs short. Bytes
// before head_ have been handed out; those from it on are still to be read. The first failure is
// kept and given again by each later read, and the connection is then closed.
class CurlStream final : public Stream {
 public:
  explicit CurlStream(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  ~CurlStream() override { Close(); }

  int status() const override { return status_; }
  const Headers& headers() const override { return headers_; }

  // Called once by Open, after the headers have arrived; until then the status is 0.
  void Init() {
    status_ = t_->status();
    headers_ = t_->headers();
  }

  base::Result<std::optional<std::string>> ReadChunk() override {
    if (auto st = Ready(); !st) return std::unexpected(st.error());
    std::string& buf = t_->buffer();
    // Bytes already here are handed out before the end or an error of the transfer is looked at,
    // so no data that arrived is lost. No empty chunk is returned; the end is nullopt.
    while (buf.size() == head_) {
      if (t_->done()) return End();
      if (auto st = Wait(); !st) return std::unexpected(st.error());
    }
    std::string out = buf.substr(head_);
    buf.clear();
    head_ = 0;
    return out;
  }

  base::Result<std::optional<std::string>> ReadLine(size_t max_line) override {
    if (auto st = Ready(); !st) return std::unexpected(st.error());
    std::string& buf = t_->buffer();
    size_t scanned = 0;  // bytes after head_ known to hold no line end
    for (;;) {
      // Begins after the part already searched, so a long line that comes in many pieces is not
      // searched from its start each time.
      size_t nl = buf.find('\n', head_ + scanned);
      if (nl != std::string::npos) {
        size_t len = nl - head_;
        // One '\r' before the line end is dropped with it. An empty line gives an empty string,
        // while nullopt means the end.
        if (len > 0 && buf[nl - 1] == '\r') --len;
        if (len > max_line) return LineTooLong(max_line);
        std::string line = buf.substr(head_, len);
        head_ = nl + 1;
        Compact();
        return line;
      }
      scanned = buf.size() - head_;
      // One byte more than the limit is let through, as it may be the '\r' of a line end still to
      // come: with a limit of 5, "abcde\r" waits for more and a seventh byte fails.
      if (scanned > max_line + 1) return LineTooLong(max_line);
      if (t_->done()) {
        // Looked at before the rest is handed out, so a line cut off by a broken connection is
        // reported as an error and not passed on as whole. After a clean end the last line may
        // lack its line end.
        if (auto st = t_->EndStatus(); !st) return Failed(st.error());
        if (buf.size() == head_) return End();
        std::string line = buf.substr(head_);
        if (line.ends_with('\r')) line.pop_back();
        if (line.size() > max_line) return LineTooLong(max_line);
        buf.clear();
        head_ = 0;
        return line;
      }
      if (auto st = Wait(); !st) return std::unexpected(st.error());
    }
  }

  bool LineBuffered() const override {
    // Looks only at what has arrived and does not pump, so the answer can stay false while the
    // network holds more.
    if (!t_ || closed_ || failed_) return false;
    return t_->buffer().find('\n', head_) != std::string::npos;
  }

  // True once the transfer has ended, also by an error; unread bytes may still be in the buffer.
  bool Arrived() const override { return t_ && !closed_ && !failed_ && t_->done(); }

  base::Result<std::string> ReadAll(size_t limit) override {
    if (auto st = Ready(); !st) return std::unexpected(st.error());
    std::string& buf = t_->buffer();
    // Stops when the limit is reached or the body has ended, whichever comes first.
    while (!t_->done() && buf.size() - head_ < limit) {
      if (auto st = Wait(); !st) return std::unexpected(st.error());
    }
    size_t take = std::min(limit, buf.size() - head_);
    // More may follow, so `take` bytes are returned without a verdict on how the body ends, and a
    // further read goes on from there.
    if (take < buf.size() - head_ || !t_->done()) {
      std::string out = buf.substr(head_, take);
      head_ += take;
      Compact();
      return out;
    }
    // Here the whole rest is in the buffer. A body that broke off is an error, and its partial
    // bytes are not returned.
    if (auto st = t_->EndStatus(); !st) return Failed(st.error());
    std::string out = buf.substr(head_);
    buf.clear();
    head_ = 0;
    return out;
  }

  void Close() override {
    if (!t_) return;
    // A body received to its end frees its connection for reuse; closing earlier closes the
    // connection, as the rest of the answer would still come in on it.
    t_->Release(t_->clean_end());
    closed_ = true;
  }

 private:
  base::Status Ready() {
    // The order matters: a kept failure is repeated even after Close, and a closed stream says so
    // before the context is asked.
    if (failed_) return std::unexpected(*failed_);
    if (closed_) return base::Fail(fmt::format("{}: read on closed response body", t_->label()), ErrorCode::kIO);
    if (auto st = t_->CheckContext(); !st) return Failed(st.error());
    return {};
  }

  base::Status Wait() {
    // Drops what has been read, so a long stream does not grow the buffer. ReadLine counts its
    // searched bytes from head_, so its count stays right.
    if (head_ > 0 && head_ == t_->buffer().size()) {
      t_->buffer().clear();
      head_ = 0;
    }
    auto st = t_->WaitBody();
    if (!st) return Failed(st.error());
    return {};
  }

  base::Result<std::optional<std::string>> End() {
    // Reading again after the end comes back here and gives nullopt once more, since a second
    // Release does nothing.
    if (auto st = t_->EndStatus(); !st) return Failed(st.error());
    // Clean end: the connection can serve the next request.
    t_->Release(true);
    return std::nullopt;
  }

  std::unexpected<Error> Failed(const Error& err) {
    // Stored before the release, so every later read fails with this same error.
    failed_ = err;
    t_->Release(false);
    return std::unexpected(err);
  }

  std::unexpected<Error> LineTooLong(size_t max_line) {
    // The stream cannot go on after this, because the rest of the long line would be taken for a
    // new one.
    return Failed(Error(fmt::format("{}: line longer than {} bytes", t_->label(), max_line),
                        ErrorCode::kInvalidArgument));
  }

  void Compact() {
    std::string& buf = t_->buffer();
    if (head_ == buf.size()) {
      buf.clear();
      head_ = 0;
    } else if (head_ > 64 * 1024 && head_ > buf.size() / 2) {
      buf.erase(0, head_);
      head_ = 0;
    }
  }

  std::unique_ptr<Transfer> t_;
  int status_ = 0;
  Headers headers_;
  size_t head_ = 0;
  bool closed_ = false;
  std::optional<Error> failed_;
};

// The whole exchange, body included, has to fit into `timeout`. 100 connections at 10 per host let
// the pool keep 10 handle pairs.
Options ShortOptions(std::chrono::seconds timeout) {
  Options o;
  o.tls_handshake_timeout = std::chrono::seconds(10);
  o.response_header_timeout = timeout;
  o.total_timeout = timeout;
  o.expect_continue_timeout = std::chrono::seconds(1);
  o.max_idle_conns = 100;
  o.max_idle_conns_per_host = 10;
  o.idle_conn_timeout = std::chrono::seconds(90);
  return o;
}

Options StreamingOptions(std::chrono::seconds header_timeout) {
  Options o;
  o.tls_handshake_timeout = std::chrono::seconds(10);
  o.response_header_timeout = header_timeout;
  // Zero means no limit for the whole, so a long answer is not cut off while its headers are still
  // awaited for a limited time. 20 connections at 5 per host come to 4 handle pairs.
  o.total_timeout = milliseconds(0);
  o.expect_continue_timeout = std::chrono::seconds(1);
  o.max_idle_conns = 20;
  o.max_idle_conns_per_host = 5;
  o.idle_conn_timeout = std::chrono::seconds(300);
  return o;
}

}  // namespace

namespace {

std::optional<URLParts> ParseWithLibcurl(const std::string& text) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<URLParts> out;
  // Unknown schemes are let through the parse, so that Start can name the scheme as unsupported
  // where it would otherwise call the URL invalid.
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    URLParts p;
    // A part that the URL lacks gives nullopt. libcurl allocates the string, so it is copied and
    // freed with libcurl's own call.
    auto get = [&](CURLUPart part, unsigned flags) -> std::optional<std::string> {
      char* v = nullptr;
      if (curl_url_get(u, part, &v, flags) != CURLUE_OK || v == nullptr) return std::nullopt;
      std::string s(v);
      curl_free(v);
      return s;
    };
    p.scheme = base::ToLower(get(CURLUPART_SCHEME, 0).value_or(""));
    p.host = get(CURLUPART_HOST, 0).value_or("");
    // Fills in the port of the scheme when the URL names none, such as 443 for https; SameOrigin
    // and the error texts count on it.
    p.port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    p.has_password = get(CURLUPART_PASSWORD, 0).has_value();
    out = std::move(p);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

std::optional<URLParts> ParseURL(std::string_view url) {
  // A thread asks about the same few URLs again and again (each request to
  // Ollama names the same two), and libcurl's parse costs thousands of
  // instructions. Failures are not kept: libcurl may have lacked memory.
  struct Seen {
    std::string url;
    URLParts parts;
  };
  // One small table per thread needs no lock. The slots are filled in turn, so a fifth URL takes
  // the place of the first.
  thread_local std::array<std::optional<Seen>, 4> seen;
  thread_local size_t next = 0;
  for (const auto& s : seen) {
    if (s && s->url == url) return s->parts;
  }
  std::string text(url);
  auto parts = ParseWithLibcurl(text);
  if (parts) {
    // The text may be moved away now, as the parse is over; the parts are copied because they are
    // also returned.
    seen[next] = Seen{std::move(text), *parts};
    next = (next + 1) % seen.size();
  }
  return parts;
}

std::optional<std::string> HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    // Case is ignored, and of several headers with one name the first is taken.
    if (base::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

struct Client::Impl {
  std::shared_ptr<Pool> pool = std::make_shared<Pool>();
};

Client::Client(Options options) : options_(options), impl_(std::make_unique<Impl>()) {
  GlobalInit();
  // At least 1, as it is divided by below. Pairs times connections per pair come to about
  // max_idle_conns: 100 and 10 give 10 pairs, while 3 and 5 would give 0 and are raised to 1.
  const int per_host = std::max(1, options_.max_idle_conns_per_host);
  impl_->pool->max_connects = per_host;
  impl_->pool->capacity = static_cast<size_t>(std::max(1, options_.max_idle_conns / per_host));
}

Client::~Client() = default;

namespace {

std::optional<Clock::time_point> ClientDeadline(const Options& o) {
  // No deadline at all when total_timeout is zero or less.
  if (o.total_timeout.count() <= 0) return std::nullopt;
  return Clock::now() + o.total_timeout;
}

// Sends `req`, following same-origin redirects, and returns the transfer
// whose final status and headers have arrived.
base::Result<std::unique_ptr<Transfer>> Exchange(const std::shared_ptr<Pool>& pool, const Options& options,
                                                 const base::Context& ctx, const Request& req,
                                                 std::optional<size_t> body_limit) {
  // Taken once before the loop, so all redirects together share the one limit.
  const auto deadline = ClientDeadline(options);
  // The caller's request until a redirect makes another (a body can be
  // megabytes; the transfer keeps its own copy).
  const Request* cur = &req;
  std::optional<Request> redirected;
  for (int redirects = 0;; ++redirects) {
    // Each hop has a Transfer of its own. That of a followed redirect ends with its round and
    // closes its handles, so its body is never read to the end.
    auto t = std::make_unique<Transfer>(pool, options, ctx, deadline);
    if (body_limit) t->set_body_limit(*body_limit);
    if (auto st = t->Start(*cur); !st) return std::unexpected(st.error());
    if (auto st = t->WaitHeaders(); !st) return std::unexpected(st.error());
    auto next = FollowRedirect(options, *t, *cur, redirects);
    if (!next) return std::unexpected(next.error());
    if (!*next) return t;
    // `cur` may already point into `redirected`; that is no trouble, because `next` is a full copy
    // made before this line overwrites it.
    redirected = std::move(**next);
    cur = &*redirected;
  }
}

}  // namespace

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req, size_t max_body) {
  auto t = Exchange(impl_->pool, options_, ctx, req, max_body);
  if (!t) return std::unexpected(t.error());
  Transfer& tr = **t;
  // After a failure in the middle of the body nothing is returned, not even the status. A body cut
  // at max_body is no failure and is marked in the answer.
  if (auto st = tr.WaitEnd(); !st) return std::unexpected(st.error());
  Response resp;
  resp.status = tr.status();
  resp.headers = tr.headers();
  resp.body = std::move(tr.buffer());
  resp.truncated = tr.truncated();
  // Called last, and on success only; on the failures above the destructor closes the handles.
  tr.Finish();
  return resp;
}

base::Result<std::unique_ptr<Stream>> Client::Open(const base::Context& ctx, const Request& req) {
  // No body limit here: the reader sets the pace, as bytes are fetched only while a read is
  // waiting.
  auto t = Exchange(impl_->pool, options_, ctx, req, std::nullopt);
  if (!t) return std::unexpected(t.error());
  auto stream = std::make_unique<CurlStream>(std::move(*t));
  stream->Init();
  return std::unique_ptr<Stream>(std::move(stream));
}

std::shared_ptr<Client> ShortRequestWithTimeout(std::chrono::seconds timeout) {
  // Made on first use and never deleted, so threads still running at exit do not find it
  // destroyed.
  static const auto* shared = new std::shared_ptr<Client>(
      std::make_shared<Client>(ShortOptions(std::chrono::seconds(30))));
  // Requests of up to 30 s share one client, whose own limit is 30 s. 60 s gets a new client,
  // which has no connections open yet.
  if (timeout > std::chrono::seconds(30)) return std::make_shared<Client>(ShortOptions(timeout));
  return *shared;
}

std::shared_ptr<Client> StreamingWithHeaderTimeout(std::chrono::seconds header_timeout) {
  // Zero or less asks for no time-out of its own and gets the shared client, which waits 30 s for
  // headers.
  if (header_timeout.count() <= 0) return SharedStreaming();
  // A model's profile asks for the same time-out on every request: one
  // client per time-out keeps its connections for the next. Few values are
  // ever asked for; past kKept the client is made for the one call.
  static constexpr size_t kKept = 8;
  static auto* mu = new std::mutex;
  static auto* kept = new std::vector<std::shared_ptr<Client>>;
  // Held until the new client is in the list, so two threads that ask for the same time-out at
  // once get the same client.
  std::lock_guard lock(*mu);
  for (const auto& c : *kept) {
    if (c->options().response_header_timeout == header_timeout) return c;
  }
  auto client = std::make_shared<Client>(StreamingOptions(header_timeout));
  if (kept->size() < kKept) kept->push_back(client);
  return client;
}

std::shared_ptr<Client> SharedStreaming() {
  // One client for the whole process, so that its users reuse each other's connections; like the
  // other shared one it is never deleted.
  static const auto* shared = new std::shared_ptr<Client>(
      std::make_shared<Client>(StreamingOptions(std::chrono::seconds(30))));
  return *shared;
}

}  // namespace vornami::httpclient
