"""What the test modules import by name, where a fixture cannot go (parametrize tables, classes,
module constants): the leak check, odd callers and hostile objects, manifests and stores to test
with, the installed command line, damaged archives, and the plain-Python twins of both modules
with the machinery that compares them."""
