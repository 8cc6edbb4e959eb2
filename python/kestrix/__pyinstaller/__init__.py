"""PyInstaller support: where PyInstaller finds this package's hooks.

PyInstaller calls ``get_hook_dirs`` through the ``pyinstaller40`` entry point (``hook-dirs``)
that the distribution declares, so an application that imports the native modules is frozen
with everything they import at run time, with no hidden imports of its own.
"""

from pathlib import Path


def get_hook_dirs() -> list[str]:
    return [str(Path(__file__).resolve().parent)]
