"""Release manifests and skill files as the tests write them."""

from __future__ import annotations

# The admission flags of a manifest entry, one per release artifact.
FLAGS = ("source", "wheel", "binary", "binary_full")

# The files of a complete skill, as the release check wants them.
SKILL_FILES = {"SKILL.md": b"# skill\n", "data/VERSION.json": b'{"version": "1"}\n'}


def entry(**flags) -> dict:
    """A manifest entry with the fields the release check asks for, and ``flags``."""
    return {"tier": "core", "reason": "needed", **flags}


def manifest_of(flags: dict, **extra) -> dict:
    """A manifest declaring each skill of ``flags`` (name -> its values in the order of FLAGS),
    every flag false by default, and the ``extra`` top-level keys."""
    return {
        "default": dict.fromkeys(FLAGS, False),
        "skills": {
            name: {"tier": "core", "reason": f"why {name}", **dict(zip(FLAGS, values))}
            for name, values in flags.items()
        },
        **extra,
    }


def write_templates(root, flags: dict, skills=None):
    """A templates root that passes the release check: a complete directory per skill in
    ``skills`` (default: every skill of ``flags``) and a manifest declaring ``flags``."""
    import json

    for name in flags if skills is None else skills:
        for relative, data in SKILL_FILES.items():
            (root / name / relative).parent.mkdir(parents=True, exist_ok=True)
            (root / name / relative).write_bytes(data)
    root.mkdir(parents=True, exist_ok=True)
    (root / "manifest.json").write_text(json.dumps(manifest_of(flags)), encoding="utf-8")
    return root


def narrow(root, profile="python-release", artifact="wheel", complete_for=(("python-release", "wheel"),)):
    """Mark the templates ``root`` as a release build marks a manifest it narrowed."""
    import json

    marker = {"profile": profile, "artifact": artifact, "complete_for": [list(pair) for pair in complete_for]}
    (root / "release-narrowed.json").write_text(json.dumps(marker), encoding="utf-8")
    return root
