"""The simulated QMT bridge agent in parts; ``quillon_sim.qmt_agent`` runs it."""
