import json
from pathlib import Path

import pytest


def _build(root: Path, layout: dict) -> Path:
    root.mkdir(parents=True, exist_ok=True)
    for name, content in layout.items():
        path = root / name
        if isinstance(content, dict):
            _build(path, content)
        elif isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content, encoding="utf-8")
    return root


@pytest.fixture
def make_tree(tmp_path):
    """``make_tree(layout, root=tmp_path / "templates")``: dicts are directories, str and bytes files."""

    def make(layout: dict, root: Path | None = None) -> Path:
        return _build(root if root is not None else tmp_path / "templates", layout)

    return make


def write_manifest(root: Path, manifest) -> Path:
    root.mkdir(parents=True, exist_ok=True)
    path = root / "manifest.json"
    path.write_text(json.dumps(manifest, ensure_ascii=False), encoding="utf-8")
    return path


@pytest.fixture
def manifest_writer():
    return write_manifest


def tree_of(root: Path) -> set[str]:
    """Every entry below ``root`` as a relative POSIX path; real directories end in a slash."""
    entries = set()
    for path in root.rglob("*"):
        relative = path.relative_to(root).as_posix()
        is_directory = path.is_dir() and not path.is_symlink()
        entries.add(relative + "/" if is_directory else relative)
    return entries


@pytest.fixture
def listing():
    return tree_of
