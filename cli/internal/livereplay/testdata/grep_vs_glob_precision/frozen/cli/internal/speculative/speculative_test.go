package speculative

import "testing"

func TestPredictNext(t *testing.T) {
	cases := []struct {
		tool, out string
		want      bool
	}{
		{"Glob", "a.go", true},
		{"Glob", "a.go\nb.go", false},
		{"Read", "a.go", false},
	}
	for _, c := range cases {
		if _, _, ok := predictNext(c.tool, c.out); ok != c.want {
			t.Errorf("predictNext(%q, %q) = %v", c.tool, c.out, ok)
		}
	}
}
