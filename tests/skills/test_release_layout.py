"""The release layout that the release gate, the command line and the build backend share."""

import importlib.util
from pathlib import Path, PurePosixPath

import pytest

from kestrix.skills import layout, packaging

REPO = Path(__file__).resolve().parents[2]


@pytest.mark.parametrize(
    ("name", "expected"),
    [
        ("kestrix/skills/templates/alpha/SKILL.md", ("kestrix", "skills", "templates", "alpha", "SKILL.md")),
        ("./pkg-1.0/setup.py", ("pkg-1.0", "setup.py")),
        ("kestrix\\skills\\templates\\alpha", ("kestrix", "skills", "templates", "alpha")),
        ("/etc/passwd", None),
        ("kestrix/skills/../../../escape", None),
        ("kestrix\\..\\..\\escape", None),
        ("\\\\server\\share", None),
        ("..", None),
    ],
)
def test_member_names_are_relative_paths_that_never_climb(name, expected):
    if expected is None:
        with pytest.raises(layout.UnsafeMemberName):
            layout.safe_member_name(name)
    else:
        assert layout.safe_member_name(name).parts == expected


@pytest.mark.parametrize(
    ("path", "junk"),
    [
        ("alpha/__pycache__/x.cpython-312.pyc", True),
        ("alpha/__pycache__", True),
        ("alpha/tool.pyc", True),
        ("alpha/tool.pyo", True),
        ("alpha/.DS_Store", True),
        ("alpha/pycache/notes.md", False),
        ("alpha/data/VERSION.json", False),
    ],
)
def test_junk_by_name(path, junk):
    assert layout.is_junk(PurePosixPath(path)) is junk


def test_the_marker_written_is_the_narrowing_read():
    text = layout.marker_text("python-release", "wheel", [("binary-minimal", "binary"), ("python-release", "wheel")])
    narrowing = layout.read_marker(text.encode("utf-8"))
    assert narrowing == layout.Narrowing(
        "python-release", "wheel", frozenset({("binary-minimal", "binary"), ("python-release", "wheel")})
    )
    assert narrowing.describe() == "wheel under profile python-release"


def test_the_tables_are_the_packaging_module_s():
    assert layout.PROFILE_KEYS == packaging._PROFILE_KEYS
    assert layout.MANIFEST_FILENAME == packaging.MANIFEST_FILENAME


def test_the_layout_loads_without_the_native_modules(run_python):
    result = run_python(
        """
        import sys
        import kestrix.skills.layout
        print(sorted(name for name in sys.modules if name.startswith("kestrix.") and "layout" not in name))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "['kestrix.skills']\n"


def test_the_build_backend_reads_members_by_the_same_rule():
    spec = importlib.util.spec_from_file_location("release_backend", REPO / "build_backend" / "release_backend.py")
    backend = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(backend)
    assert Path(backend.layout.__file__) == REPO / "python" / "kestrix" / "skills" / "layout.py"
    assert backend._safe_relative("kestrix\\skills\\templates\\alpha") == PurePosixPath("kestrix/skills/templates/alpha")
    with pytest.raises(backend.ReleaseBuildError, match="unsafe path"):
        backend._safe_relative("kestrix\\..\\..\\escape")
