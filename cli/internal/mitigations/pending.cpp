// Mitigations whose own files are not written yet. Each does not fire, so
// ApplyMitigations already runs them in their places; a file that builds one
// removes its line here.
#include "mitigations/internal/steps.h"

namespace vornami::mitigations {

void classifyReadsInRequest(Request&) {}
bool injectEmptyReadHint(Request&) { return false; }
bool injectReadOverlapHint(Request&) { return false; }
bool detectMainFile(Request&, ConversationState&) { return false; }

int injectErrorHints(Request&) { return 0; }
bool injectGrepOutputModeHint(Request&, ConversationState&) { return false; }
bool injectGrepHint(Request&) { return false; }

bool injectPathSearchNudge(Request&) { return false; }
bool injectLocalSourceNudge(Request&) { return false; }

bool injectEvidenceBudget(Request&, evidenceBudgetForm, ConversationState&) { return false; }
bool injectCheckpoint(Request&, ConversationState&) { return false; }
bool injectSufficientEvidenceHint(Request&, ConversationState&) { return false; }
bool compactConversationContext(Request&) { return false; }
bool compactConversationContextSilent(Request&) { return false; }

}  // namespace vornami::mitigations
