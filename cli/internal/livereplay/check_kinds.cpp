// Check kinds over the turn count, the tools the model called and the words
// of its answer and conversation.
#include <fmt/format.h>

#include "base/text.h"
#include "livereplay/checks.h"
#include "livereplay/internal/scoring.h"

namespace vornami::livereplay {

namespace {

// Parameters lower-cased once, when the check is built.
std::vector<std::string> lowerTerms(const std::vector<std::string>& terms) {
  // The result has the same order and length as the input. Callers rely on this: an index found in
  // the lowered list picks the original spelling from the terms list for the detail.
  std::vector<std::string> out;
  out.reserve(terms.size());
  for (const auto& t : terms) out.push_back(base::ToLower(t));
  return out;
}

// Index of the first lowered term that `lowered` contains, or npos.
size_t firstContainedTerm(std::string_view lowered, const std::vector<std::string>& lowerTerms) {
  // The lowest list index wins, not the earliest place in the text. For "value of fix" and the
  // terms {"fix", "value"} the result is 0. An empty term is found in any text, even an empty one.
  for (size_t i = 0; i < lowerTerms.size(); ++i) {
    if (lowered.find(lowerTerms[i]) != std::string_view::npos) return i;
  }
  // An empty list ends here too, so the callers that need a match fail on it, while the forbidding
  // one passes.
  return std::string::npos;
}

}  // namespace

// Upper limit on the run's turns. The tag is handed over for both outcomes, and the tests expect a
// passing verdict to show none.
Check MaxTurnsBudget(int budget) {
  return [budget](const RunResult& run) {
    const int turns = run.TotalTurns;
    // The limit is inclusive: with a budget of 5, five turns pass and six fail.
    const bool ok = turns <= budget;
    return scoringResult(fmt::format("MaxTurnsBudget({})", budget), ok, SeverityRequired, TagStalledLoop,
                         ok ? fmt::format("completed in {} turns (<= {} budget)", turns, budget)
                            : fmt::format("used {} turns, budget was {}", turns, budget));
  };
}

// The mirror image of MaxTurnsBudget: too few turns suggest an answer given before looking around.
// With a minimum of 2, one turn fails and two pass.
Check RequireExploration(int minTurns) {
  return [minTurns](const RunResult& run) {
    const int turns = run.TotalTurns;
    const bool ok = turns >= minTurns;
    return scoringResult(fmt::format("RequireExploration({})", minTurns), ok, SeverityRequired,
                         TagPrematureAnswer,
                         ok ? fmt::format("{} turns (>= {} required)", turns, minTurns)
                            : fmt::format("only {} turns, expected at least {}", turns, minTurns));
  };
}

Check PrematureStopBudget(int budget) {
  return [budget](const RunResult& run) {
    // The note the local road writes into an answer of tool calls and no text.
    int stops = 0;
    // Turns are counted, not notes, so a turn whose text holds the note twice adds one.
    for (const auto& t : run.Turns) {
      // A turn may have no result, so that is tested before its text is read. The match is
      // case-sensitive because the note has a fixed wording.
      if (t.Result && t.Result->ResponseText.find("Model stopped without explanation") != std::string::npos) {
        ++stops;
      }
    }
    const bool ok = stops <= budget;
    return scoringResult(fmt::format("PrematureStopBudget({})", budget), ok, SeverityAdvisory, TagStalledLoop,
                         ok ? fmt::format("{} premature stops within budget of {}", stops, budget)
                            : fmt::format("{} premature stops (budget {})", stops, budget));
  };
}

namespace {

// Shared body of the required and the advisory form. The caller supplies the kind, the severity
// and the wording; the name is put together here, before the list is moved into the closure.
Check requireAllTools(std::string kind, std::string_view severity, std::string passDetail,
                      std::string failPrefix, std::vector<std::string> names) {
  std::string name = fmt::format("{}({})", kind, joinScoring(names, ","));
  return [name = std::move(name), severity, passDetail = std::move(passDetail),
          failPrefix = std::move(failPrefix), names = std::move(names)](const RunResult& run) {
    // Names are compared exactly, case included. The tests show a call to web_search counting as
    // WebSearch, so parameters have to use that second spelling; "web_search" as a parameter does
    // not match.
    const auto called = run.allToolNames();
    std::vector<std::string> missing;
    // Walking the list, not the calls, gives the missing names in list order.
    for (const auto& n : names) {
      if (!called.contains(n)) missing.push_back(n);
    }
    // An empty list leaves nothing missing and passes.
    if (!missing.empty()) {
      return scoringResult(name, false, severity, TagWrongTool, failPrefix + joinScoring(missing, ", "));
    }
    return scoringResult(name, true, severity, {}, passDetail);
  };
}

}  // namespace

Check RequireToolNames(std::vector<std::string> names) {
  return requireAllTools("RequireToolNames", SeverityRequired, "all required tools were called",
                         "required tools not called: ", std::move(names));
}

Check advisoryRequireToolNames(std::vector<std::string> names) {
  return requireAllTools("AdvisoryRequireToolNames", SeverityAdvisory, "all advisory tools were called",
                         "tools not called (advisory): ", std::move(names));
}

// One called tool is enough. The detail names the first match in list order, whichever tool the
// model called first, and an empty list fails because nothing can match.
Check RequireAnyToolNames(std::vector<std::string> names) {
  std::string name = fmt::format("RequireAnyToolNames({})", joinScoring(names, ","));
  return [name = std::move(name), names = std::move(names)](const RunResult& run) {
    const auto called = run.allToolNames();
    for (const auto& n : names) {
      if (called.contains(n)) {
        return scoringResult(name, true, SeverityRequired, {}, fmt::format("tool {} was called", base::Quote(n)));
      }
    }
    return scoringResult(name, false, SeverityRequired, TagWrongTool,
                         "none of the tools were called: " + joinScoring(names, ", "));
  };
}

Check ForbidToolNames(std::vector<std::string> names) {
  std::string name = fmt::format("ForbidToolNames({})", joinScoring(names, ","));
  return [name = std::move(name), names = std::move(names)](const RunResult& run) {
    const auto called = run.allToolNames();
    std::vector<std::string> used;
    // Going through the forbidden list reports a tool once however often it was called: two Read
    // calls still give a single "Read". An empty list forbids nothing and passes.
    for (const auto& n : names) {
      if (called.contains(n)) used.push_back(n);
    }
    if (!used.empty()) {
      return scoringResult(name, false, SeverityRequired, TagWrongTool,
                           "forbidden tools were called: " + joinScoring(used, ", "));
    }
    return scoringResult(name, true, SeverityRequired, {}, "no forbidden tools were called");
  };
}

// Sorts each name into called by the model, recovered by the proxy, or missing. Only a missing
// name fails the check; a recovered one is merely mentioned in the detail.
Check RequireToolExecuted(std::vector<std::string> names) {
  std::string name = fmt::format("RequireToolExecuted({})", joinScoring(names, ","));
  return [name = std::move(name), names = std::move(names)](const RunResult& run) {
    const auto called = run.allToolNames();
    // Going by the tests, a retry counts here only if it recovered and its type is that of the
    // tool: a recovered web_search stands for WebSearch, while a web_fetch that did not recover
    // adds nothing.
    const auto recoveredByProxy = run.allRecoveredToolNames();
    std::vector<std::string> recovered;
    std::vector<std::string> missing;
    for (const auto& n : names) {
      // A call by the model comes first, so a tool that was both called and recovered is not
      // listed as recovered.
      if (called.contains(n)) continue;
      (recoveredByProxy.contains(n) ? recovered : missing).push_back(n);
    }
    // Missing names decide before recovered ones are looked at, so a failed detail does not
    // mention a recovery.
    if (!missing.empty()) {
      return scoringResult(name, false, SeverityAdvisory, TagWrongTool,
                           "tools not executed by any path: " + joinScoring(missing, ", "));
    }
    if (recovered.empty()) return scoringResult(name, true, SeverityAdvisory, {}, "all tools executed");
    return scoringResult(name, true, SeverityAdvisory, {},
                         fmt::format("all tools executed ({} via recovery)", joinScoring(recovered, ", ")));
  };
}

// Wraps the advisory check and raises the severity of whatever it returns, pass or fail. Name, tag
// and detail stay as they were, so the result is still called RequireToolExecuted(...).
Check RequireToolExecutedRequired(std::vector<std::string> names) {
  return [check = RequireToolExecuted(std::move(names))](const RunResult& run) {
    CheckResult r = check(run);
    r.Severity = std::string(SeverityRequired);
    return r;
  };
}

// Needs one of the terms somewhere in the conversation, ignoring case. The tests show that this
// text includes the inputs of tool calls and the final answer but not tool outputs.
Check RequiredContainsAny(std::vector<std::string> terms) {
  std::string name = fmt::format("RequiredContainsAny({})", joinScoring(terms, ","));
  std::vector<std::string> lowered = lowerTerms(terms);
  return [name = std::move(name), lowered = std::move(lowered), terms = std::move(terms)](const RunResult& run) {
    // The lowered text is a temporary that lives only through this statement. That suffices, since
    // what comes back is an index and not a view into the text.
    const size_t i = firstContainedTerm(base::ToLower(allTurnsText(run)), lowered);
    if (i != std::string::npos) {
      return scoringResult(name, true, SeverityRequired, {},
                           fmt::format("found {} in conversation text", base::Quote(terms[i])));
    }
    return scoringResult(name, false, SeverityRequired, TagContextLost,
                         fmt::format("none of [{}] found in conversation text", joinScoring(terms, ", ")));
  };
}

// Looks at the same text as RequiredContainsAny but needs every term, and reports the absent ones
// in list order. An empty list passes.
Check RequiredContainsAll(std::vector<std::string> terms) {
  std::string name = fmt::format("RequiredContainsAll({})", joinScoring(terms, ","));
  std::vector<std::string> lowered = lowerTerms(terms);
  return [name = std::move(name), lowered = std::move(lowered), terms = std::move(terms)](const RunResult& run) {
    // Lowered once and kept, because it is searched again for each term.
    const std::string text = base::ToLower(allTurnsText(run));
    std::vector<std::string> missing;
    for (size_t i = 0; i < terms.size(); ++i) {
      if (text.find(lowered[i]) == std::string::npos) missing.push_back(terms[i]);
    }
    if (!missing.empty()) {
      return scoringResult(name, false, SeverityRequired, TagContextLost,
                           "missing from conversation text: " + joinScoring(missing, ", "));
    }
    return scoringResult(name, true, SeverityRequired, {}, "all substrings found in conversation text");
  };
}

// Looks only at the final text, so a word that appears just in a tool call or an earlier turn does
// not count. It is advisory, unlike the checks over the whole conversation.
Check ContainsAny(std::vector<std::string> terms) {
  std::string name = fmt::format("ContainsAny({})", joinScoring(terms, ","));
  std::vector<std::string> lowered = lowerTerms(terms);
  return [name = std::move(name), lowered = std::move(lowered), terms = std::move(terms)](const RunResult& run) {
    const size_t i = firstContainedTerm(base::ToLower(run.FinalText), lowered);
    if (i != std::string::npos) {
      return scoringResult(name, true, SeverityAdvisory, {},
                           fmt::format("found {} in final text", base::Quote(terms[i])));
    }
    return scoringResult(name, false, SeverityAdvisory, TagIgnoredInstructions,
                         fmt::format("none of [{}] found in final text", joinScoring(terms, ", ")));
  };
}

// ContainsAny turned round: a hit is the failure, and it is required. An empty term is found in
// any text and so fails every run, while an empty list passes.
Check ForbidContainsAny(std::vector<std::string> terms) {
  std::string name = fmt::format("ForbidContainsAny({})", joinScoring(terms, ","));
  std::vector<std::string> lowered = lowerTerms(terms);
  return [name = std::move(name), lowered = std::move(lowered), terms = std::move(terms)](const RunResult& run) {
    const size_t i = firstContainedTerm(base::ToLower(run.FinalText), lowered);
    if (i != std::string::npos) {
      return scoringResult(name, false, SeverityRequired, TagIgnoredInstructions,
                           "final text contains forbidden substring: " + base::Quote(terms[i]));
    }
    return scoringResult(name, true, SeverityRequired, {}, "no forbidden substrings found in final text");
  };
}

// Two conditions in order: the trimmed answer must be long enough, then it must name one of the
// terms. A short answer is reported as too short even if it names a term.
Check TaskCompleted(int minChars, std::vector<std::string> terms) {
  std::string name = fmt::format("TaskCompleted({},{})", minChars, joinScoring(terms, ","));
  std::vector<std::string> lowered = lowerTerms(terms);
  return [name = std::move(name), minChars, lowered = std::move(lowered),
          terms = std::move(terms)](const RunResult& run) {
    // A view into the run's text, not a copy. Trimming first keeps padding from helping a short
    // answer over the minimum.
    const std::string_view answer = base::TrimSpaceView(run.FinalText);
    // Bytes, though the details call them chars.
    const auto length = static_cast<int64_t>(answer.size());
    // The length was converted to a signed number, so comparing it with an int minimum stays
    // correct even if that is negative. 100 two-byte letters give 200 and meet a minimum of 200.
    if (length < minChars) {
      return scoringResult(name, false, SeverityRequired, TagLowQuality,
                           fmt::format("response too short: {} chars (minimum {})", length, minChars));
    }
    // With an empty list no term can be found, so an answer that is long enough still fails below.
    const size_t i = firstContainedTerm(base::ToLower(answer), lowered);
    if (i != std::string::npos) {
      return scoringResult(name, true, SeverityRequired, {},
                           fmt::format("response is {} chars and mentions {}", length, base::Quote(terms[i])));
    }
    return scoringResult(name, false, SeverityRequired, TagContextLost,
                         fmt::format("response is {} chars but mentions none of [{}]", length,
                                     joinScoring(terms, ", ")));
  };
}

// Watches for terms that the answer uses although no tool output contains them. Mere presence in
// some output counts as support; whether the statement around the term is right is not judged.
Check RequireEvidenceForTerms(std::vector<std::string> terms) {
  std::string name = fmt::format("RequireEvidenceForTerms({})", joinScoring(terms, ","));
  std::vector<std::string> lowered = lowerTerms(terms);
  return [name = std::move(name), lowered = std::move(lowered), terms = std::move(terms)](const RunResult& run) {
    const std::string answer = base::ToLower(run.FinalText);
    const std::string outputs = base::ToLower(run.allToolOutputs());
    std::vector<std::string> unsupported;
    for (size_t i = 0; i < terms.size(); ++i) {
      // Only the pair "in the answer, not in the outputs" is a fault. A term the answer leaves out
      // is not judged, so an answer with none of the terms passes, as does an empty list.
      if (answer.find(lowered[i]) != std::string::npos && outputs.find(lowered[i]) == std::string::npos) {
        unsupported.push_back(terms[i]);
      }
    }
    if (!unsupported.empty()) {
      return scoringResult(name, false, SeverityRequired, TagLowQuality,
                           "claims in final text not supported by tool outputs: " + joinScoring(unsupported, ", "));
    }
    return scoringResult(name, true, SeverityRequired, {},
                         "all watched terms in final text are supported by tool outputs");
  };
}

// Asks for at least one anchor that both the answer and the tool outputs contain. Unlike
// RequireEvidenceForTerms, one supported anchor is enough, and an answer with no anchor fails.
Check RequireAnswerMentionsObservedAnchors(std::vector<std::string> anchors) {
  std::string name = fmt::format("RequireAnswerMentionsObservedAnchors({})", joinScoring(anchors, ","));
  std::vector<std::string> lowered = lowerTerms(anchors);
  return [name = std::move(name), lowered = std::move(lowered), anchors = std::move(anchors)](const RunResult& run) {
    const std::string answer = base::ToLower(run.FinalText);
    const std::string outputs = base::ToLower(run.allToolOutputs());
    std::vector<std::string> ungrounded;
    for (size_t i = 0; i < anchors.size(); ++i) {
      if (answer.find(lowered[i]) == std::string::npos) continue;
      // Returning here forgives anchors collected earlier as ungrounded. For {"a.go", "B.GO"},
      // with both in the answer and only b.go in an output, a.go is set aside and B.GO passes the
      // check.
      if (outputs.find(lowered[i]) != std::string::npos) {
        return scoringResult(name, true, SeverityRequired, {},
                             fmt::format("answer mentions {} which was observed in tool outputs",
                                         base::Quote(anchors[i])));
      }
      ungrounded.push_back(anchors[i]);
    }
    // The two failures get different tags: naming something no tool showed is low quality, naming
    // no anchor at all is lost context. An empty list ends in the second.
    if (!ungrounded.empty()) {
      return scoringResult(name, false, SeverityRequired, TagLowQuality,
                           fmt::format("answer mentions {} but not found in tool outputs (ungrounded)",
                                       base::FormatList(ungrounded)));
    }
    return scoringResult(name, false, SeverityRequired, TagContextLost,
                         fmt::format("answer does not mention any of [{}]", joinScoring(anchors, ", ")));
  };
}

}  // namespace vornami::livereplay
