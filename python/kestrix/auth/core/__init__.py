"""Core of the authentication layer: the registry of systems."""
