// Placeholder until the record format is built.
