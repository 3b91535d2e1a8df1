// Headless mode: the app without a tray, shown on the terminal live
// dashboard (or, without a terminal, running until a termination signal).
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "app/headless.h"
#include "base/text.h"
#include "connect/proxy.h"
#include "logx/logx.h"

namespace vornami::app {

// Runs the app in a terminal until shutdown. runHeadless starts the background tasks, applies the
// starting mode, waits for the proxy to listen, then hands control to the live dashboard and tears
// down once that returns. The dashboard pulls its data through headlessDashProvider, which copies
// the status record, cached relay figures, recent requests and log lines into the dashboard's own
// types. State shared with the proxy's task is read under mu. The served value is cut to whole
// cents: 10,000 tokens give 3, 3,333 give 0.
int64_t servedValueCents(int64_t tokensServed) {
  return tokensServed > 0 ? tokensServed * 300 / 1'000'000 : 0;
}

tui::StatusSnapshot headlessDashProvider::Status() {
  StatusInfo s = app->Status();
  tui::StatusSnapshot out;
  out.Version = s.Version;
  out.Mode = s.Mode;
  out.Status = s.Status;
  out.Error = s.Error;
  out.Paused = s.Paused;
  out.PauseReasons = s.PauseReasons;
  if (s.Battery) out.Battery = tui::BatterySnapshot{.OnBattery = s.Battery->OnBattery, .Percent = s.Battery->Percent};
  if (s.SystemLoad) {
    const SystemLoadInfo& l = *s.SystemLoad;
    out.SystemLoad = tui::SystemLoadSnapshot{.CPULoadAvg1 = l.CPULoadAvg1,
                                             .GPUVendor = l.GPUVendor,
                                             .GPUUtilPct = l.GPUUtilPct,
                                             .GPUVRAMUsedMB = l.GPUVRAMUsedMB,
                                             .GPUVRAMTotalMB = l.GPUVRAMTotalMB,
                                             .SwapActivityMBs = l.SwapActivityMBs};
  }
  out.OllamaDetected = s.OllamaDetected;
  out.DashboardPort = static_cast<int>(s.Config.DashboardPort);
  if (!app->webUI) out.DashboardUnavailable = "this build serves no web dashboard";
  if (app->webUI) {
    // The refresh is asked for before the cache is read. While nothing is cached, the relay
    // figures below keep their defaults.
    app->webUI->RefreshRelayStats(s.Config.RelayURL, s.Config.RelayToken);
    if (auto stats = app->webUI->CachedRelayStats()) {
      out.NodesOnline = static_cast<int>(stats->live.nodes_online);
      out.ActiveRequests = stats->live.active_requests;
      out.APIValueCents = stats->value.api_value_cents;
      out.TokensConsumed = stats->value.tokens_consumed;
      out.TokensServed = stats->value.tokens_served;
      out.TokensSaved = stats->value.tokens_saved;
      out.TokensBeforeCompress = stats->value.tokens_before_compression;
      out.Balance = stats->value.balance;
      out.HourlyActivity = stats->hourly_activity;
      out.HourlyServed = stats->hourly_served;
      // Reads out.TokensServed, so it has to follow that assignment.
      out.ServedValueCents = servedValueCents(out.TokensServed);
    }
  }
  return out;
}

std::vector<tui::RequestStatsEntry> headlessDashProvider::RecentRequests() {
  if (app->webUI) return app->webUI->RecentRequests();
  return app->requestRing->Recent();
}

// Compares the first 20 characters with the shape, so "2026/12/16 08:07:57 ready" becomes "ready".
// Only digit positions are checked, not whether the date exists. The result is a view into the
// caller's text and must not outlive it.
std::string_view withoutLoggerStamp(std::string_view message) {
  // "2026/12/16 08:07:57 ": digits at every place but the separators.
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (message.size() < kShape.size()) return message;
  for (size_t i = 0; i < kShape.size(); ++i) {
    char c = message[i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return message;
  }
  return message.substr(kShape.size());
}

std::vector<tui::LogEntry> headlessDashProvider::LogEntries() {
  std::vector<tui::LogEntry> out;
  if (!app->logBuf) return out;
  // The ring's own time is shown beside each line: the logger's date and
  // time at the start of the message would say it twice.
  for (auto& e : app->logBuf->Entries()) {
    out.push_back({.Time = std::move(e.Time), .Message = std::string(withoutLoggerStamp(e.Message))});
  }
  return out;
}

// Succeeds at once when the mode left no proxy to wait for. Otherwise a bound address means
// success, and an "error" status or the deadline means failure.
base::Status App::awaitProxyListening(std::chrono::milliseconds timeout) {
  std::shared_ptr<connect::Proxy> p;
  {
    std::lock_guard lock(mu);
    // Copying the shared pointer keeps the proxy alive while the wait runs without mu, which the
    // proxy's task needs in order to record a failure.
    p = proxy;
  }
  if (!p || !p->BoundAddr(timeout).empty()) return {};
  // The proxy's task records why under the application lock.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu);
      // Only "error" ends the wait early; any other status is polled again until the deadline.
      if (status == "error") return base::Fail(errMsg);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(fmt::format("the proxy did not start listening within {}",
                                    base::FormatDuration(timeout)));
    }
    // Sleeps after the lock's scope has closed, so the proxy's task can take mu between polls.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

base::Status App::runHeadless() {
  startBackgroundTasks(" (headless)");

  // A mode given for this run wins over the configured one. With both empty nothing is started,
  // and the dashboard opens on the app as it is.
  std::string start = initialMode;
  if (start.empty()) start = ConfigCopy().NetworkMode;
  if (!start.empty()) {
    if (auto st = SetMode(start); !st) {
      base::Error failure;
      if (IsPrivacyRequired(st.error())) {
        if (webUI) {
          failure = base::Error(fmt::format("privacy notice not yet accepted — accept via dashboard at "
                                            "http://127.0.0.1:{} or re-run with stdin",
                                            ConfigCopy().DashboardPort));
        } else {
          // No dashboard is served in this build: point at what works.
          failure = base::Error(std::string(config::kPrivacyNoTerminal));
        }
      } else {
        failure = base::Error::WithCause(fmt::format("failed to start {}: {}", start, st.error().message()), st.error());
      }
      stopBackgroundTasks();
      return base::Fail(failure);
    }
    // Nothing but the status word would tell of a proxy that could not
    // listen (a port in use): headless, that is a failed start.
    if (auto st = awaitProxyListening(std::chrono::seconds(10)); !st) {
      // SetMode has already succeeded here, so the service is stopped as well as the background
      // tasks, unlike in the branch above.
      stopService();
      stopBackgroundTasks();
      return base::Fail(base::Error::WithCause(
          fmt::format("failed to start {}: {}", start, st.error().message()), st.error()));
    }
  }

  bool needed = false;
  std::string reason;
  {
    std::lock_guard lock(mu);
    // The check runs with mu held; the notification waits until the lock is released.
    std::tie(needed, reason) = checkBenchmarkNeeded();
  }
  if (needed) notifyBenchmarkOrUpgrade(reason);

  headlessDashProvider provider{this};
  // The old sink is kept and put back as soon as the dashboard returns, before the messages below
  // are printed; otherwise they would vanish into the empty sink.
  auto previous = logx::ExchangeSink([](std::string_view) {});  // the dashboard owns the screen
  tui::LiveDashOptions dashOptions = deps.liveDash;
  if (!dashOptions.opener) dashOptions.opener = deps.opener;
  auto shown = tui::RunLiveDash(provider, dashOptions);
  (void)logx::ExchangeSink(std::move(previous));
  if (!shown) {
    logx::Printf("TUI dashboard unavailable ({}), waiting for signal...", shown.error().message());
    // Without a wait function, control goes straight on to shutdown.
    if (deps.waitForSignal) deps.waitForSignal();
  }

  logx::Print("Shutting down...");
  if (monitorStopCh) monitorStopCh->Close();
  stopService();
  if (webUI) webUI->Stop();
  if (updater) updater->Stop();
  // Joining comes last, after the monitor, service, web dashboard and updater have been told to
  // stop.
  joinTasks();
  return {};
}

}  // namespace vornami::app
