// A release download site for tests: https on 127.0.0.1 with a certificate
// made on the spot (give its caPem() to UpdaterOptions::testCaPem), serving
// what the test publishes; every other path answers 404. Includes httplib:
// for tests only.
//
//   testing::FakeDownloadSite site;
//   site.Latest("v0.39.0");
//   site.Publish("v0.39.0", testing::MakeTarball({{"vornami", "program"}}));
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/hash.h"
#include "httpserve/server.h"
#include "testutil/tls_cert.h"

namespace vornami::app::testing {


// Packs files into gzip-compressed tar archives in memory and serves them over TLS from a loopback
// port, so download code can run against a real server. A test builds an archive as a byte string
// and publishes it under a version; the GET handler then looks each requested path up in a route
// table that the test may change while the server runs. The constructor returns once the server is
// running, and the destructor wakes waiting handlers before it joins the server's thread.
struct TarEntry {
  std::string name;
  // For a symlink this is the link's target, not file data.
  std::string content;
  bool symlink = false;
};

inline std::string MakeTarball(const std::vector<TarEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // `out` travels as the callback's context and collects each compressed block. Returning n
  // reports the whole block as written.
  archive_write_open(a, &out, nullptr,
                     [](struct archive*, void* ctx, const void* buf, size_t n) -> la_ssize_t {
                       static_cast<std::string*>(ctx)->append(static_cast<const char*>(buf), n);
                       return static_cast<la_ssize_t>(n);
                     },
                     nullptr);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.symlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.content.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0755);
      // The tar header comes before the data and states its length, so the size must be set before
      // the header is written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (!e.symlink) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing pushes the last compressed bytes through the callback, so `out` is complete only after
  // this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Threads: handlers run on the server's threads; mu_ guards the routes,
// the delay and the recorded paths.
class FakeDownloadSite {
 public:
  FakeDownloadSite() {
    server_ = std::make_unique<httplib::SSLServer>(id_.cert, id_.key);
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      // Recorded before the wait and the lookup, so Paths() also holds requests still waiting and
      // those answered 404.
      paths_.push_back(req.path);
      // A slow site; its destruction ends the wait.
      cv_.wait_for(lock, delay_, [this] { return stopping_; });
      // Looked up after the wait, which releases mu_, so a Set made during the delay still decides
      // this answer.
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      if (!it->second.location.empty()) res.set_header("Location", it->second.location);
      res.set_content(it->second.body, "application/octet-stream");
    });
    // Port 0 lets the system pick a free port, so sites in parallel tests don't collide.
    auto bound = httpserve::Bind(*server_, "127.0.0.1", 0);
    if (!bound) throw std::runtime_error(bound.error().message());
    port_ = *bound;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeDownloadSite() {
    {
      // Set under mu_ so that a handler can't test the predicate and then miss the notification,
      // which would make the join wait out the delay.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_->stop();
    thread_.join();
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& caPem() const { return id_.pem.cert_pem; }

  // Replaces a route already set for the path. An empty location sends no Location header.
  void Set(std::string path, int status, std::string body, std::string location = "") {
    std::lock_guard lock(mu_);
    routes_[std::move(path)] = {status, std::move(body), std::move(location)};
  }
  void Latest(std::string_view version) { Set("/dl/latest", 200, fmt::format(R"({{"version":"{}"}})", version)); }
  // The package of `version` and, unless told otherwise, its digest.
  void Publish(const std::string& version, const std::string& tarball, std::optional<std::string> digest = "") {
    const std::string path = "/dl/" + version + "/vornami-linux-amd64.tar.gz";
    Set(path, 200, tarball);
    // An empty digest is replaced by the real SHA-256, any other text is served as given so a test
    // can present a mismatch, and nullopt sets no digest route.
    if (digest) Set(path + ".sha256", 200, (digest->empty() ? base::Sha256Hex(tarball) : *digest) + "  vornami-linux-amd64.tar.gz\n");
  }
  // Every answer waits this long first.
  void Delay(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    delay_ = d;
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  struct Route {
    int status = 200;
    std::string body;
    std::string location;
  };
  testutil::TestServerIdentity id_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                  // mu_
  std::chrono::milliseconds delay_{0};     // mu_
  std::map<std::string, Route> routes_;
  std::vector<std::string> paths_;
};

}  // namespace vornami::app::testing
