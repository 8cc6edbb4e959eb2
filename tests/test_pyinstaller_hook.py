"""The PyInstaller hooks that the installed distribution announces: every module that the native
modules import through the C API must be declared, since PyInstaller's analysis cannot see it."""

import importlib
import importlib.metadata
import re
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
# The module whose sources import it, by the directory the sources lie in; the support layer is
# linked into both modules.
SOURCES = {
    "kestrix.skills.packaging": ["src/kestrix/skills/packaging", "src/support"],
    "kestrix.auth.core.fleetbook": ["src/kestrix/auth/core/fleetbook", "src/support"],
}
# PyImport_ImportModule("name"), kx::import("name"), kx::import_from("name", ...) and
# kx::bind_import_from(module, "name", ...)
IMPORT_CALL = re.compile(
    r'(?:(?:PyImport_ImportModule|import_from|import)\(|bind_import_from\(\s*\w+\s*,)\s*"([\w.]+)"'
)
# kx::bind_imports(module, {"json", "os"})
IMPORT_LIST = re.compile(r'bind_imports\(\s*\w+\s*,\s*\{([^}]*)\}')


def hook_dirs() -> list[Path]:
    (entry,) = [
        entry
        for entry in importlib.metadata.entry_points(group="pyinstaller40", name="hook-dirs")
        if entry.dist is not None and entry.dist.name == "kestrix-native"
    ]
    return [Path(directory) for directory in entry.load()()]


def hidden_imports(module: str) -> list[str]:
    (hook,) = [directory / f"hook-{module}.py" for directory in hook_dirs() if (directory / f"hook-{module}.py").is_file()]
    namespace: dict = {}
    exec(compile(hook.read_text(encoding="utf-8"), str(hook), "exec"), namespace)
    return namespace["hiddenimports"]


def imported_from_c(module: str) -> set[str]:
    names = set()
    for directory in SOURCES[module]:
        for source in (REPO / directory).glob("*.[ch]pp"):
            text = source.read_text(encoding="utf-8")
            names.update(IMPORT_CALL.findall(text))
            for listed in IMPORT_LIST.findall(text):
                names.update(re.findall(r'"([\w.]+)"', listed))
    return names


def test_the_hook_directory_is_announced_and_installed():
    directories = hook_dirs()
    assert directories and all(directory.is_dir() for directory in directories)
    assert all("site-packages" in str(directory) for directory in directories)


@pytest.mark.parametrize("module", list(SOURCES))
def test_every_import_made_from_c_is_a_hidden_import(module):
    found = imported_from_c(module)
    # The scan itself must see the imports it is meant to guard.
    assert {"json", "pathlib", "inspect", "builtins"} <= found
    assert found <= set(hidden_imports(module))


def test_the_registry_declares_the_package_modules_it_imports():
    assert {"kestrix.config", "kestrix.auth.exceptions"} <= set(hidden_imports("kestrix.auth.core.fleetbook"))


@pytest.mark.parametrize("module", list(SOURCES))
def test_every_hidden_import_exists(module):
    for name in hidden_imports(module):
        importlib.import_module(name)
