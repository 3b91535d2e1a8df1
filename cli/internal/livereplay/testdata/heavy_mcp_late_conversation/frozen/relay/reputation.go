package relay

import "sync"

// ReputationStore keeps one score in [0,1] per node: an exponential moving
// average of request outcomes (1 for a clean stream, 0 for a failure).
type ReputationStore struct {
	mu     sync.Mutex
	scores map[string]float64
}

const (
	reputationStart = 0.5  // a new node starts in the standard tier
	reputationAlpha = 0.05 // weight of the newest outcome
)

// Score returns the node's reputation.
func (s *ReputationStore) Score(node string) float64 {
	s.mu.Lock()
	defer s.mu.Unlock()
	if v, ok := s.scores[node]; ok {
		return v
	}
	return reputationStart
}

// Record folds one outcome into the node's score.
func (s *ReputationStore) Record(node string, ok bool) {
	s.mu.Lock()
	defer s.mu.Unlock()
	v, found := s.scores[node]
	if !found {
		v = reputationStart
	}
	outcome := 0.0
	if ok {
		outcome = 1.0
	}
	s.scores[node] = (1-reputationAlpha)*v + reputationAlpha*outcome
}
