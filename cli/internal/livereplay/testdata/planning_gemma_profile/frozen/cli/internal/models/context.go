package models

// Context sizes are given to Ollama as num_ctx. 128K models run with 32K
// on machines with less than 24 GB of memory.
const (
	ctx128K = 131072
	ctx32K  = 32768
)

// NumCtx picks the context size for a profile on a machine.
func NumCtx(p ModelProfile, memGB int) int {
	if p.ContextWindow >= ctx128K && memGB < 24 {
		return ctx32K
	}
	return p.ContextWindow
}
