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
