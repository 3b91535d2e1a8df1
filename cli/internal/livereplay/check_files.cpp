// Check kinds over the model's reads and edits, its questions to the user
// and the optimizer's traces.
#include <fmt/format.h>

#include "base/text.h"
#include "livereplay/checks.h"
#include "livereplay/internal/scoring.h"

namespace vornami::livereplay {

namespace {

// Shared body of the required and the advisory form, which differ only in severity. The name is
// built before the list is moved into the closure. The severity is kept as a view, so its text has
// to outlive the check; both callers pass a constant.
Check successfulReadCheck(std::vector<std::string> files, std::string_view severity) {
  std::string name = fmt::format("RequireSuccessfulRead({})", joinScoring(files, ","));
  return [name = std::move(name), files = std::move(files), severity](const RunResult& run) {
    // Calls are the outer loop, so the earliest successful read that matches decides, not the
    // order of the list. With {"README", "index.html"} and index.html read first, the detail names
    // index.html.
    for (const auto& call : scoringReadCalls(run)) {
      if (!isSuccessfulReadOutput(call.Output)) continue;
      for (const auto& f : files) {
        // A case-sensitive substring match anywhere in the path: "index.html" matches
        // "/p/site/index.html" but not "/p/INDEX.HTML".
        if (call.FilePath.find(f) != std::string::npos) {
          return scoringResult(name, true, severity, {},
                               fmt::format("successfully read file matching {}", base::Quote(f)));
        }
      }
    }
    // Reached when no read succeeded, when none of the successful ones matched, and for an empty
    // list, which therefore cannot pass.
    return scoringResult(name, false, severity, TagPrematureAnswer,
                         fmt::format("no successful Read call for any of [{}]", joinScoring(files, ", ")));
  };
}

}  // namespace

Check RequireSuccessfulRead(std::vector<std::string> files) {
  return successfulReadCheck(std::move(files), SeverityRequired);
}

// The result still carries the name RequireSuccessfulRead(...); only its severity tells the two
// forms apart.
Check AdvisoryRequireSuccessfulRead(std::vector<std::string> files) {
  return successfulReadCheck(std::move(files), SeverityAdvisory);
}

// Adds up reads over the whole run, not per turn, and compares the sum with an inclusive limit.
Check BoundedFileReads(std::string file, int bound) {
  std::string name = fmt::format("BoundedFileReads({},{})", file, bound);
  return [name = std::move(name), file = std::move(file), bound](const RunResult& run) {
    // Failed reads count too: re-reading after an error is the same flurry.
    int count = 0;
    for (const auto& call : scoringReadCalls(run)) {
      // Matched by substring, so files of the same name in different directories share one count.
      if (call.FilePath.find(file) != std::string::npos) ++count;
    }
    // Two reads fail a bound of 1 and pass a bound of 2. A bound of 0 passes only when the file
    // was not read at all.
    if (count > bound) {
      return scoringResult(name, false, SeverityRequired, TagStalledLoop,
                           fmt::format("Read {} {} times (bound {}) — re-read flurry", base::Quote(file), count,
                                       bound));
    }
    return scoringResult(name, true, SeverityRequired, {},
                         fmt::format("Read {} {} time(s) (<= {} bound)", base::Quote(file), count, bound));
  };
}

// Accepts either of two kinds of grounding: a reminder block that the optimizer kept, or a
// successful read of the file. The verdict is advisory on each path.
Check GroundedAnswer(std::string file) {
  std::string name = fmt::format("GroundedAnswer({})", file);
  return [name = std::move(name), file = std::move(file)](const RunResult& run) {
    const auto& first = run.FirstTrace;
    // The trace may be absent, so it is tested before its fields are used. Kept reminders settle
    // the check without looking at the file or at any read.
    if (first && first->SystemRemindersKept > 0) {
      return scoringResult(name, true, SeverityAdvisory, {},
                           fmt::format("reminder block survived optimization (kept={})", first->SystemRemindersKept));
    }
    for (const auto& call : scoringReadCalls(run)) {
      if (call.FilePath.find(file) != std::string::npos && isSuccessfulReadOutput(call.Output)) {
        return scoringResult(name, true, SeverityAdvisory, {},
                             fmt::format("model read {} directly", base::Quote(call.FilePath)));
      }
    }
    // From here the check has failed, and the word chosen only explains why in the detail. It
    // stays "unknown" when the run has no first trace.
    std::string_view reminder = "unknown";
    // A kept count above zero has already returned, so a trace that stripped something means the
    // reminder was lost, while zero for both counts means there was none to lose.
    if (first && first->SystemRemindersStripped > 0) {
      reminder = "stripped";
    } else if (first && first->SystemRemindersKept == 0 && first->SystemRemindersStripped == 0) {
      reminder = "not_injected";
    }
    return scoringResult(name, false, SeverityAdvisory, TagPrematureAnswer,
                         fmt::format("no grounding: reminder={}, no successful Read of {}", reminder,
                                     base::Quote(file)));
  };
}

// Passes as soon as one edit of the file has the text in its new_string and went through. Earlier
// failed attempts are then forgiven, so a retry that works is enough.
Check SuccessfulEditContains(std::string file, std::string text) {
  std::string name = fmt::format("SuccessfulEditContains({},{})", file, text);
  return [name = std::move(name), file = std::move(file), text = std::move(text)](const RunResult& run) {
    // This list has to stay alive and unchanged until the verdict is built, because lastFailure
    // points at an output inside it.
    const auto edits = findEditCallsWithOutput(run);
    // No edits at all is tagged as the wrong tool; edits that were made but missed the goal are
    // tagged as low quality further down.
    if (edits.empty()) {
      return scoringResult(name, false, SeverityRequired, TagWrongTool, "no Edit tool calls found");
    }
    // The latest failed attempt that said why: an attempt without an answer
    // must not hide an earlier error.
    const std::string* lastFailure = nullptr;
    for (const auto& e : edits) {
      // File and text must match in the same edit. An edit of another file with the right text, or
      // of this file with other text, counts neither as success nor as failure.
      if (e.FilePath.find(file) == std::string::npos || e.NewString.find(text) == std::string::npos) continue;
      if (isSuccessfulEditOutput(e.Output)) {
        return scoringResult(name, true, SeverityRequired, {},
                             fmt::format("Edit successfully applied to {}, new_string contains {}", file,
                                         base::Quote(text)));
      }
      if (!e.Output.empty()) lastFailure = &e.Output;
    }
    // The tool's own error is quoted, so the detail shows why the last answered attempt failed.
    if (lastFailure) {
      return scoringResult(name, false, SeverityRequired, TagLowQuality,
                           fmt::format("Edit targeted {} but all attempts failed: {}", file, *lastFailure));
    }
    return scoringResult(name, false, SeverityRequired, TagLowQuality,
                         fmt::format("Edit called but new_string does not contain {} for {}", base::Quote(text),
                                     file));
  };
}

// Like SuccessfulEditContains, but one of several texts is enough. The name holds only the file;
// the pattern that matched appears in the pass detail.
Check SuccessfulEditAny(std::string file, std::vector<std::string> patterns) {
  std::string name = fmt::format("SuccessfulEditAny({})", file);
  return [name = std::move(name), file = std::move(file), patterns = std::move(patterns)](const RunResult& run) {
    const auto edits = findEditCallsWithOutput(run);
    if (edits.empty()) {
      return scoringResult(name, false, SeverityRequired, TagWrongTool, "no Edit tool calls found");
    }
    bool applied = false;
    for (const auto& e : edits) {
      // Failed edits are dropped before their text is looked at, so a pattern found only in a
      // failed edit does not count.
      if (e.FilePath.find(file) == std::string::npos || !isSuccessfulEditOutput(e.Output)) continue;
      applied = true;
      // Within an edit the first pattern in list order is reported. An empty list matches nothing,
      // so the check fails even when the file was edited.
      for (const auto& p : patterns) {
        if (e.NewString.find(p) != std::string::npos) {
          return scoringResult(name, true, SeverityRequired, {},
                               fmt::format("Edit successfully applied to {} (matched {})", file, base::Quote(p)));
        }
      }
    }
    // "applied" only when an edit of the file really went through; a failed
    // one is reported as a failure to target the file.
    return scoringResult(name, false, SeverityRequired, TagLowQuality,
                         applied ? fmt::format("Edit applied to {} but new_string did not match any acceptable pattern",
                                               file)
                                 : fmt::format("Edit called but did not successfully target {}", file));
  };
}

// Finds one question, then tests option count, topic and question mark in that order, reporting
// only the first fault. Not asking at all is advisory; asking badly is required.
Check QualityAskUserQuestion(int minOptions, std::string topic) {
  std::string name = fmt::format("QualityAskUserQuestion({},{})", minOptions, topic);
  std::string loweredTopic = base::ToLower(topic);
  return [name = std::move(name), minOptions, topic = std::move(topic),
          loweredTopic = std::move(loweredTopic)](const RunResult& run) {
    // Only a turn's first AskUserQuestion call is looked at.
    const std::string* question = nullptr;
    for (const auto& t : run.Turns) {
      for (const auto& c : t.ToolCalls) {
        if (c.Name != "AskUserQuestion") continue;
        // An empty input leaves the pointer null, yet the break below still ends the turn. The
        // search then goes on with the next turn, not with a second question in this one.
        if (!c.Input.empty()) question = &c.Input;
        break;
      }
      if (question) break;
    }
    if (!question) {
      return scoringResult(name, false, SeverityAdvisory, TagWrongTool,
                           "AskUserQuestion not called (quality check skipped)");
    }
    const std::string lowered = base::ToLower(*question);
    // Options are counted as quoted "label" keys in the lower-cased raw input, without parsing it,
    // so "LABEL" counts as well.
    int options = 0;
    constexpr std::string_view kLabel = "\"label\"";
    // Each search resumes just behind the previous match, so no key is counted twice and the loop
    // ends at the first miss.
    for (size_t at = lowered.find(kLabel); at != std::string::npos; at = lowered.find(kLabel, at + kLabel.size())) {
      ++options;
    }
    if (options < minOptions) {
      return scoringResult(name, false, SeverityRequired, TagLowQuality,
                           fmt::format("only {} options presented (minimum {})", options, minOptions));
    }
    // The whole input is searched, so a topic named in the question itself is enough. An empty
    // topic is found in any input.
    if (lowered.find(loweredTopic) == std::string::npos) {
      return scoringResult(name, false, SeverityRequired, TagLowQuality,
                           fmt::format("no option references {}", base::Quote(topic)));
    }
    if (question->find('?') == std::string::npos) {
      return scoringResult(name, false, SeverityRequired, TagLowQuality,
                           "no question mark found — not a proper question");
    }
    return scoringResult(name, true, SeverityRequired, {},
                         fmt::format("{} options, references {}, proper question format", options,
                                     base::Quote(topic)));
  };
}

// Reads the run's last trace, unlike GroundedAnswer, which reads the first. A missing trace and a
// trace with zero layers give the same failed verdict.
Check CompositorActive() {
  return [](const RunResult& run) {
    const auto& last = run.LastTrace;
    if (last && last->CompositorLayersProvided > 0) {
      return scoringResult("CompositorActive", true, SeverityAdvisory, {},
                           fmt::format("compositor had {} content layers", last->CompositorLayersProvided));
    }
    // Untagged: whether the compositor ran says nothing about the model.
    return scoringResult("CompositorActive", false, SeverityAdvisory, {},
                         "compositor was not active (no content layers in trace)");
  };
}

}  // namespace vornami::livereplay
