// The privacy notice and the terms a mode needs.
#include <cstdlib>
#include <istream>
#include <ostream>
#include <string>

#include "base/text.h"
#include "config/config.h"

namespace vornami::config {
namespace {

struct Item {
  std::string_view heading;
  std::string_view text;
};

std::string Fragment(std::initializer_list<std::string_view> opening,
                     std::initializer_list<Item> items, std::string_view closing) {
  std::string out;
  for (std::string_view p : opening) {
    out += "<p style=\"margin-bottom:12px\">";
    out += p;
    out += "</p>\n";
  }
  out += "<ul style=\"margin:0 0 12px 18px;padding:0;list-style:disc\">\n";
  for (const Item& item : items) {
    out += "<li><strong>";
    out += item.heading;
    out += "</strong> \xE2\x80\x94 ";
    out += item.text;
    out += "</li>\n";
  }
  out += "</ul>\n<p style=\"color:#22c55e\">";
  out += closing;
  out += "</p>";
  return out;
}

constexpr std::string_view kLocalOnly =
    "Your files, repos, and working directory never leave your machine \xE2\x80\x94 only LLM "
    "prompts are sent to the network.";

const std::string& GeneralNotice() {
  static const std::string html = Fragment(
      {"Here's what this means for you:"},
      {{"Prompts are visible",
        "your requests and model responses pass through the relay in plaintext"},
       {"Contributors see prompts", "volunteer nodes process your inference on their hardware"},
       {"Encryption is coming", "end-to-end encryption is planned for a future release"}},
      kLocalOnly);
  return html;
}

const std::string& UseTerms() {
  static const std::string html = Fragment(
      {"<strong>Terms for Using the Network</strong>",
       "When you use the vornami network for inference:"},
      {{"Prompts are visible",
        "your requests and model responses pass through the relay in plaintext"},
       {"Contributors see prompts", "volunteer nodes process your inference on their hardware"},
       {"No guarantees",
        "inference is provided by volunteers on a best-effort basis; availability and speed may "
        "vary"},
       {"Token tracking", "your usage is tracked for fair-use rate limiting"}},
      kLocalOnly);
  return html;
}

const std::string& ContributionTerms() {
  static const std::string html = Fragment(
      {"<strong>Terms for Contributing Compute</strong>",
       "When you contribute compute to the vornami network:"},
      {{"Your GPU processes prompts",
        "other users' inference requests will run on your hardware"},
       {"You see prompts", "requests pass through your node in plaintext"},
       {"Your hardware first",
        "you always have priority access to your own node for personal use"},
       {"Contribution tracking",
        "tokens served are credited to your account for priority access when using the network"},
       {"Bandwidth usage",
        "network traffic will flow through your internet connection while serving"}},
      "No personal files or data from your machine are shared \xE2\x80\x94 only the Ollama "
      "inference endpoint is exposed to the network.");
  return html;
}

}  // namespace

std::string PrivacyNoticeText() {
  return "The Quorvane routes your LLM inference requests through a relay server. Your prompts "
         "and responses pass through the relay in PLAINTEXT.\n"
         "\n"
         "This means:\n"
         "  - The relay can see your prompts and model responses\n"
         "  - Compute contributors process your prompts on their hardware\n"
         "  - End-to-end encryption is planned for a future release";
}

std::string TermsHTMLForMode(std::string_view mode) {
  if (mode == "private") return UseTerms();
  if (mode == "group" || mode == "network") return UseTerms() + ContributionTerms();
  return GeneralNotice();
}

bool privacyAcceptedViaEnv() {
  const char* v = std::getenv("VORNAMI_ACCEPT_PRIVACY");
  if (v == nullptr) return false;
  std::string s = base::ToLower(base::TrimSpace(v));
  return s == "1" || s == "y" || s == "yes" || s == "true";
}

base::Status EnsurePrivacyAccepted(std::istream& in, std::ostream& out) {
  auto cfg = Load();
  if (!cfg) return base::Fail(cfg.error());
  if (cfg->PrivacyAccepted) return {};
  if (!privacyAcceptedViaEnv()) {
    out << "=== Privacy Notice ===\n\n" << PrivacyNoticeText() << "\n\n"
        << "Do you accept and wish to continue? [y/N]: ";
    out.flush();
    std::string answer;
    std::getline(in, answer);
    answer = base::TrimSpace(base::ToLower(answer));
    if (answer != "y" && answer != "yes") return base::Fail("privacy notice not accepted");
  }
  cfg->PrivacyAccepted = true;
  return Save(*cfg);
}

base::Status EnsurePrivacyAcceptedOn(std::istream& in, std::ostream& out, bool interactive) {
  auto st = EnsurePrivacyAccepted(in, out);
  if (!st && !interactive && st.error().message() == "privacy notice not accepted") {
    out << "\n";  // the prompt's line was left open
    out.flush();
    return base::Fail(std::string(kPrivacyNoTerminal));
  }
  return st;
}

base::Result<bool> PrivacyAcceptedWithoutAsking(std::string_view mode) {
  auto cfg = Load();
  if (!cfg) return std::unexpected(cfg.error());
  if (cfg->PrivacyAccepted || cfg->TermsAcceptedForMode(mode)) return true;
  if (!privacyAcceptedViaEnv()) return false;
  cfg->PrivacyAccepted = true;
  if (auto st = Save(*cfg); !st) return std::unexpected(st.error());
  return true;
}

}  // namespace vornami::config
