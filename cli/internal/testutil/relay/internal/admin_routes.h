// The fake relay's operator API (/v1/admin/nodes and the nickname route)
// and its public metrics page (/metrics).
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "testutil/fake_reply.h"
#include "testutil/http_server.h"

namespace vornami::testutil {

// Threads: set by the test thread, read by the HTTP side's threads; `mu`
// guards everything.
class FakeAdminRoutes {
 public:
  void SetRoster(std::string admin_token, std::string roster_json);
  void SetMetrics(std::string page);
  // The reply for an operator or metrics request; nullopt for other paths.
  std::optional<FakeReply> Serve(const RecordedRequest& rec);

 private:
  std::mutex mu_;
  std::string admin_token_;
  std::string roster_;  // "" until set: the operator routes answer 404
  std::optional<std::string> metrics_;
};

}  // namespace vornami::testutil
