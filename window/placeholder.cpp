// Keeps the library target valid until the subsystem's sources land.
