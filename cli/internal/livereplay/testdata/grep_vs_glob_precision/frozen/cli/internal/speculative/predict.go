package speculative

import "strings"

// predictNext guesses the next tool call from the last one: a Glob that
// found a single file is usually followed by a Read of it.
func predictNext(lastTool, lastOutput string) (tool, arg string, ok bool) {
	if lastTool != "Glob" {
		return "", "", false
	}
	lines := strings.Split(strings.TrimSpace(lastOutput), "\n")
	if len(lines) != 1 || lines[0] == "" {
		return "", "", false
	}
	return "Read", lines[0], true
}
