"""Where skills live: the per-user central directory and the built-in templates root, for an
installed package, a frozen single-file build and tests that redirect both."""

import types
from pathlib import Path

import pytest

from kestrix.skills import packaging


@pytest.fixture
def home(monkeypatch, tmp_path):
    directory = tmp_path / "home"
    directory.mkdir()
    monkeypatch.setenv("HOME", str(directory))
    return directory


@pytest.fixture
def module_dir():
    return Path(packaging.__file__).resolve().parent


def _frozen_sys(monkeypatch, **attributes):
    """Replaces the module's ``sys`` by a stand-in, leaving the real one alone."""
    stand_in = types.SimpleNamespace(platform="linux", **attributes)
    monkeypatch.setattr(packaging, "sys", stand_in)
    return stand_in


@pytest.mark.parametrize(
    ("override", "expected"),
    [
        ("  ~/my-skills \t", lambda home: home / "my-skills"),
        ("relative/skills", lambda home: Path("relative/skills")),
        ("/srv/skills", lambda home: Path("/srv/skills")),
        ("   ", lambda home: home / ".kestrix" / "skills"),
        ("", lambda home: home / ".kestrix" / "skills"),
    ],
)
def test_central_skills_dir_override(monkeypatch, home, override, expected):
    monkeypatch.setenv("KESTRIX_CENTRAL_SKILLS_DIR", override)
    result = packaging.get_central_skills_dir()
    assert type(result) is type(Path())
    assert result == expected(home)


def test_central_skills_dir_off_windows_ignores_local_app_data(monkeypatch, home):
    monkeypatch.setenv("LOCALAPPDATA", "/appdata")
    assert packaging.get_central_skills_dir() == home / ".kestrix" / "skills"


@pytest.mark.parametrize(
    ("platform", "local_app_data", "expected"),
    [
        ("win32", None, lambda home: home / "kestrix" / "skills"),
        ("win32", "  ", lambda home: home / "kestrix" / "skills"),
        ("win32", " AppData/Local ", lambda home: Path("AppData/Local/kestrix/skills")),
        # Not expanded: the variable names the directory as it is.
        ("win32", "~/Local", lambda home: Path("~/Local/kestrix/skills")),
        # Only the exact platform name selects the Windows layout.
        ("Win32", "/appdata", lambda home: home / ".kestrix" / "skills"),
        ("cygwin", "/appdata", lambda home: home / ".kestrix" / "skills"),
    ],
)
def test_central_skills_dir_per_platform(monkeypatch, home, platform, local_app_data, expected):
    _frozen_sys(monkeypatch).platform = platform
    if local_app_data is not None:
        monkeypatch.setenv("LOCALAPPDATA", local_app_data)
    assert packaging.get_central_skills_dir() == expected(home)


def test_central_skills_override_wins_on_windows(monkeypatch, home, tmp_path):
    _frozen_sys(monkeypatch).platform = "win32"
    monkeypatch.setenv("LOCALAPPDATA", "/appdata")
    monkeypatch.setenv("KESTRIX_CENTRAL_SKILLS_DIR", str(tmp_path / "mine"))
    assert packaging.get_central_skills_dir() == tmp_path / "mine"


def test_environment_is_read_afresh_on_each_call(monkeypatch, tmp_path):
    monkeypatch.setenv("KESTRIX_CENTRAL_SKILLS_DIR", str(tmp_path / "first"))
    assert packaging.get_central_skills_dir() == tmp_path / "first"
    monkeypatch.setenv("KESTRIX_CENTRAL_SKILLS_DIR", str(tmp_path / "second"))
    assert packaging.get_central_skills_dir() == tmp_path / "second"


@pytest.mark.parametrize(
    ("override", "expected"),
    [
        # Returned unchanged even though nothing exists there.
        (" /no/such/templates ", lambda home: Path("/no/such/templates")),
        ("~/templates", lambda home: home / "templates"),
        ("relative/../templates", lambda home: Path("relative/../templates")),
    ],
)
def test_builtin_templates_override(monkeypatch, home, override, expected):
    monkeypatch.setenv("KESTRIX_BUILTIN_TEMPLATES_DIR", override)
    assert packaging.get_builtin_templates_dir() == expected(home)


@pytest.mark.parametrize("override", [None, "", " \t "])
def test_builtin_templates_beside_the_module(monkeypatch, module_dir, override):
    if override is not None:
        monkeypatch.setenv("KESTRIX_BUILTIN_TEMPLATES_DIR", override)
    result = packaging.get_builtin_templates_dir()
    assert result == module_dir / "templates"
    assert result.is_absolute()
    assert (result / "manifest.json").is_file()


def _bundle(tmp_path, with_templates=True):
    bundle = tmp_path / "bundle"
    templates = bundle / "kestrix" / "skills" / "templates"
    (templates if with_templates else bundle).mkdir(parents=True)
    return bundle


@pytest.mark.parametrize("as_text", [True, False])
def test_frozen_build_finds_the_bundled_templates(monkeypatch, tmp_path, as_text):
    bundle = _bundle(tmp_path)
    _frozen_sys(monkeypatch, _MEIPASS=str(bundle) if as_text else bundle)
    assert packaging.get_builtin_templates_dir() == bundle / "kestrix" / "skills" / "templates"


@pytest.mark.parametrize("meipass", ["without-templates", ""])
def test_frozen_build_without_bundled_templates_falls_back(monkeypatch, tmp_path, module_dir, meipass):
    if meipass:
        meipass = str(_bundle(tmp_path, with_templates=False))
    _frozen_sys(monkeypatch, _MEIPASS=meipass)
    assert packaging.get_builtin_templates_dir() == module_dir / "templates"


def test_the_real_sys_without_meipass_falls_back(module_dir):
    assert not hasattr(packaging.sys, "_MEIPASS")
    assert packaging.get_builtin_templates_dir() == module_dir / "templates"


def test_override_wins_over_a_frozen_bundle(monkeypatch, tmp_path):
    _frozen_sys(monkeypatch, _MEIPASS=str(_bundle(tmp_path)))
    monkeypatch.setenv("KESTRIX_BUILTIN_TEMPLATES_DIR", str(tmp_path / "override"))
    assert packaging.get_builtin_templates_dir() == tmp_path / "override"


def test_unusable_meipass_value_raises_the_path_error(monkeypatch):
    _frozen_sys(monkeypatch, _MEIPASS=42)
    with pytest.raises(TypeError):
        packaging.get_builtin_templates_dir()


def test_only_attribute_error_of_meipass_is_absorbed(monkeypatch, module_dir):
    class Failing:
        platform = "linux"

        def __init__(self, error):
            self.error = error

        @property
        def _MEIPASS(self):
            raise self.error

    monkeypatch.setattr(packaging, "sys", Failing(AttributeError("_MEIPASS")))
    assert packaging.get_builtin_templates_dir() == module_dir / "templates"
    monkeypatch.setattr(packaging, "sys", Failing(PermissionError("sealed")))
    with pytest.raises(PermissionError, match="sealed"):
        packaging.get_builtin_templates_dir()


def test_fallback_follows_the_module_file_through_links(monkeypatch, tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    (tmp_path / "link").symlink_to(real, target_is_directory=True)
    monkeypatch.setattr(packaging, "__file__", str(tmp_path / "link" / "packaging.so"))
    # resolve() follows the link; the directory itself need not exist.
    assert packaging.get_builtin_templates_dir() == real.resolve() / "templates"
