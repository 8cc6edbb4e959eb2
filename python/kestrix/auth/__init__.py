"""Authentication against the systems the kestrix tool operates."""
