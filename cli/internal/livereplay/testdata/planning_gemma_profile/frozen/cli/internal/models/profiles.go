package models

// ModelProfile describes what a model family can do, so the proxy can size
// the context and decide which features to offer.
type ModelProfile struct {
	Family        string
	ContextWindow int  // tokens
	Tools         bool // native tool calling
	Thinking      bool // emits a thinking block
	Vision        bool // accepts image blocks
	ToolRepair    bool // needs tool-call repair (XML or JSON in text)
}

// Profiles is looked up by family prefix, longest prefix first.
var Profiles = []ModelProfile{
	{Family: "qwen3", ContextWindow: 131072, Tools: true, Thinking: true, Vision: false},
	{Family: "qwen2.5-coder", ContextWindow: 32768, Tools: true, Thinking: false, Vision: false, ToolRepair: true},
	{Family: "llama3.1", ContextWindow: 131072, Tools: true, Thinking: false, Vision: false},
	{Family: "llama3.2-vision", ContextWindow: 131072, Tools: false, Thinking: false, Vision: true},
	{Family: "mistral-small", ContextWindow: 32768, Tools: true, Thinking: false, Vision: true},
	{Family: "deepseek-r1", ContextWindow: 131072, Tools: false, Thinking: true, Vision: false},
	{Family: "phi4", ContextWindow: 16384, Tools: false, Thinking: false, Vision: false},
}

// DefaultProfile is used for unknown families: small context, no extras.
var DefaultProfile = ModelProfile{Family: "", ContextWindow: 8192}

// Lookup returns the profile whose family is the longest prefix of model.
func Lookup(model string) ModelProfile {
	best := DefaultProfile
	for _, p := range Profiles {
		if len(p.Family) > len(best.Family) && hasPrefix(model, p.Family) {
			best = p
		}
	}
	return best
}

func hasPrefix(s, prefix string) bool {
	return len(s) >= len(prefix) && s[:len(prefix)] == prefix
}
