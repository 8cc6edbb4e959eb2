"""Configuration locations of the kestrix command-line tool."""

import os
from pathlib import Path

#: Where the tool keeps its configuration, ``~/.config/kestrix`` unless
#: ``KESTRIX_CONFIG_DIR`` names another directory.
CONFIG_DIR = Path(os.environ.get("KESTRIX_CONFIG_DIR", "").strip() or "~/.config/kestrix").expanduser()
