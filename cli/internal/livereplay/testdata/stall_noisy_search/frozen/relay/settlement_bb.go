package relay

// settleBlackboard runs the settling stage: it reads the tokens the
// streaming stage wrote to the board, moves the balance and closes the
// board.
func (s *Server) settleBlackboard(bb *BlackboardState) error {
	bb.mu.Lock()
	tokens, node := bb.TokensOut, bb.NodeID
	bb.mu.Unlock()
	bb.advance(StageSettling, "")
	if err := s.ledger.Transfer(bb.SessionID, node, tokens); err != nil {
		return err
	}
	bb.advance(StageClosed, "settled")
	return nil
}
