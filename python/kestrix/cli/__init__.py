"""The ``kestrix`` command: ``main`` is the console script's entry and ``python -m kestrix``'s.

``status`` holds the exit statuses and turns failures into one line; ``output`` prints tables and
JSON; ``parsing`` joins an action to the parser; ``skills`` and ``systems`` are the two subjects'
actions; ``entry`` builds the parser and runs an action.
"""

from kestrix.cli.entry import main

__all__ = ["main"]
