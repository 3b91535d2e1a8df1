package relay

import (
	"errors"
	"sort"
)

// The four routing tiers, tried in order. A request goes to the first tier
// that has an eligible node.
const (
	TierPreferred = iota // the account's pinned nodes
	TierTrusted          // reputation >= 0.8
	TierStandard         // reputation >= 0.5
	TierFallback         // any active node
)

var errNoNode = errors.New("no eligible node")

type nodeCandidate struct {
	ID         string
	Reputation float64
	Load       int
	State      NodeState
}

// Router picks the node for a request.
type Router struct {
	nodes  *NodeRegistry
	scores *ReputationStore
}

// Route walks the tiers and returns the best eligible node.
func (r *Router) Route(model, account string) (*nodeCandidate, error) {
	for tier := TierPreferred; tier <= TierFallback; tier++ {
		cands := r.candidates(tier, model, account)
		if len(cands) > 0 {
			return r.pick(cands), nil
		}
	}
	return nil, errNoNode
}

func (r *Router) candidates(tier int, model, account string) []nodeCandidate {
	var out []nodeCandidate
	for _, n := range r.nodes.ForModel(model) {
		if !n.State.Eligible() {
			continue
		}
		rep := r.scores.Score(n.ID)
		switch tier {
		case TierPreferred:
			if !r.nodes.Pinned(account, n.ID) {
				continue
			}
		case TierTrusted:
			if rep < 0.8 {
				continue
			}
		case TierStandard:
			if rep < 0.5 {
				continue
			}
		}
		out = append(out, nodeCandidate{ID: n.ID, Reputation: rep, Load: n.Inflight, State: n.State})
	}
	return out
}

// pick takes the highest reputation; ties go to the less loaded node.
func (r *Router) pick(cands []nodeCandidate) *nodeCandidate {
	sort.SliceStable(cands, func(i, j int) bool {
		if cands[i].Reputation != cands[j].Reputation {
			return cands[i].Reputation > cands[j].Reputation
		}
		return cands[i].Load < cands[j].Load
	})
	return &cands[0]
}
