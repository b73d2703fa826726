// Placeholder until the port tables land.
