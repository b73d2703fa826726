// Placeholder until the settings unit lands.
