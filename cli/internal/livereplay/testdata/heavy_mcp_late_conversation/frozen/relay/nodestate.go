package relay

import "time"

// NodeState is where a node stands in its life cycle.
type NodeState int

const (
	StateConnecting NodeState = iota
	StateActive
	StateDraining // finishing its streams, takes no new work
	StateCooldown // failed streams recently; out of routing until it ends
	StateGone
)

// cooldownGrace lets requests already routed to a node finish after it
// enters cooldown; no new request is routed to it from the moment of the
// transition.
const cooldownGrace = 30 * time.Second

// cooldownLength is how long a node sits out after three failed streams.
const cooldownLength = 5 * time.Minute

// Eligible reports whether the router may pick a node in this state. A
// node in cooldown is ineligible immediately; the grace period only covers
// streams that were already running.
func (s NodeState) Eligible() bool {
	return s == StateActive
}

// transition applies an event to the state machine.
func transition(s NodeState, ev string) NodeState {
	switch {
	case s == StateConnecting && ev == "hello":
		return StateActive
	case s == StateActive && ev == "failures":
		return StateCooldown
	case s == StateCooldown && ev == "cooldown_over":
		return StateActive
	case ev == "drain":
		return StateDraining
	case ev == "closed":
		return StateGone
	}
	return s
}
