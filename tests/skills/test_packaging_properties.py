"""Generated manifests, skill trees and argument shapes for the packaging module."""

import json
import os
import tempfile
from collections import OrderedDict
from pathlib import Path

from helpers.callers import Text
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kestrix.skills import packaging
from kestrix.skills.packaging import SkillReleaseManifestError

SETTINGS = settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])

RELEASES = [(profile, artifact) for profile, artifacts in packaging._PROFILE_KEYS.items() for artifact in artifacts]
PROFILES = ["dev", "internal", *packaging._PROFILE_KEYS, "DEV", "release"]
ARTIFACTS = ["sdist", "wheel", "binary", ""]
FLAG_KEYS = ["source", "wheel", "binary", "binary_full"]

json_scalars = (
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=True, allow_infinity=True) | st.text(max_size=6)
)
json_values = st.recursive(
    json_scalars,
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.sampled_from([*FLAG_KEYS, "tier", "reason", "x"]), inner, max_size=4),
    max_leaves=10,
)
# Names that stress the file system and the orderings: dots, blanks, non-ASCII, case twins.
skill_names = st.text(
    alphabet=st.sampled_from(list("aAbB.- _é生Z9")), min_size=1, max_size=6
).filter(lambda name: name not in (".", "..") and name != "__pycache__")

entries = st.one_of(
    json_values,
    st.fixed_dictionaries({}, optional={key: json_values for key in [*FLAG_KEYS, "tier", "reason"]}),
)


@st.composite
def manifests(draw, names):
    manifest = {}
    if draw(st.booleans()):
        manifest["default"] = draw(json_values)
    declared = draw(st.lists(st.sampled_from(names), unique=True)) if names else []
    extra = draw(st.lists(skill_names, max_size=2))
    manifest["skills"] = {name: draw(entries) for name in [*declared, *extra]}
    return manifest


def make_tree(root, names, manifest):
    root.mkdir()
    for name in names:
        (root / name).mkdir()
        (root / name / "SKILL.md").write_text(name)
    (root / "manifest.json").write_text(json.dumps(manifest))


@SETTINGS
@given(data=st.data(), names=st.lists(skill_names, unique=True, max_size=6))
def test_any_manifest_gives_results_or_defined_errors(data, names):
    manifest = data.draw(manifests(names))
    with tempfile.TemporaryDirectory() as directory:
        root = Path(directory) / "templates"
        make_tree(root, names, manifest)
        directories = [path.name for path in packaging.list_template_dirs(root)]
        assert sorted(directories) == sorted(names)

        problems = packaging.validate_release_manifest(root)
        assert all(type(problem) is str for problem in problems)
        assert len(problems) == len(set(problems))

        for profile, artifact in [("dev", "any"), *RELEASES]:
            try:
                selected = packaging.selected_skill_names(profile=profile, artifact=artifact, templates_dir=root)
            except AttributeError:
                # Only a "default" that is not an object can fail admission.
                assert not isinstance(manifest.get("default", {}), dict)
                continue
            # The admitted skills are a subset of the directories, in their order.
            assert selected == [name for name in directories if name in set(selected)]
            for name in directories:
                allowed = packaging.skill_allowed(name, profile=profile, artifact=artifact, manifest=manifest)
                assert allowed is (name in selected)


@SETTINGS
@given(
    data=st.data(),
    names=st.lists(skill_names, unique=True, min_size=1, max_size=6),
    profile=st.sampled_from([profile for profile, _ in RELEASES] + ["dev"]),
)
def test_pruning_leaves_exactly_the_admitted_skills(data, names, profile):
    artifact = next(a for p, a in RELEASES if p == profile) if profile != "dev" else "wheel"
    flags = {name: data.draw(st.booleans()) for name in names}
    key = packaging._profile_key(profile, artifact)
    manifest = {"skills": {name: {key: flag} for name, flag in flags.items()} if key else {}}
    files = data.draw(st.lists(st.sampled_from(names), unique=True, max_size=2))
    with tempfile.TemporaryDirectory() as directory:
        base = Path(directory)
        # Admission is decided over the skills of the manifest's own root, never the target.
        manifest_root = base / "manifest-root"
        make_tree(manifest_root, names, manifest)
        outside = base / "outside"
        outside.mkdir()
        (outside / "precious.txt").write_text("keep")
        target = base / "target"
        target.mkdir()
        for name in names:
            if name in files:
                (target / name).write_text("a file, not a skill")
            elif name == names[-1]:
                (target / name).symlink_to(outside, target_is_directory=True)
            else:
                (target / name).mkdir()
                (target / name / "SKILL.md").write_text(name)

        kept = packaging.prune_templates_dir(
            target, profile=profile, artifact=artifact, manifest_templates_dir=manifest_root
        )

        remaining = {path.name for path in target.iterdir() if path.is_dir()}
        admitted = {name for name in names if profile == "dev" or flags[name]}
        directories = {name for name in names if name not in files}
        assert remaining == directories & admitted
        assert (outside / "precious.txt").read_text() == "keep"
        if profile == "dev":
            assert sorted(kept) == sorted(directories)
        else:
            assert kept == sorted(admitted)
        assert all((target / name).exists() for name in files)


def argument_pool(sandbox):
    return [
        None, 0, 1.5, "", "dev", "python-release", "wheel", "binary", Text("dev"), b"x", [], {},
        OrderedDict(), {"skills": {}}, sandbox / "missing", sandbox / "root", sandbox / "root" / "one",
    ]


FUNCTIONS = [
    name for name, value in vars(packaging).items() if callable(value) and type(value).__name__ == "native_function"
]
KEYWORDS = ["templates_dir", "profile", "artifact", "manifest", "default", "path", "root",
            "target_templates_dir", "manifest_templates_dir", "skill_name", "bogus"]
DEFINED = (TypeError, AttributeError, OSError, SkillReleaseManifestError)


@SETTINGS
@given(
    name=st.sampled_from(FUNCTIONS),
    positions=st.lists(st.integers(0, 16), max_size=4),
    keywords=st.dictionaries(st.sampled_from(KEYWORDS), st.integers(0, 16), max_size=3),
)
def test_random_arguments_raise_only_defined_errors(name, positions, keywords):
    with tempfile.TemporaryDirectory() as directory:
        sandbox = Path(directory)
        make_tree(sandbox / "root", ["one", "two"], {"skills": {"one": {"wheel": True}}})
        pool = argument_pool(sandbox)
        previous = os.getcwd()
        os.chdir(directory)
        try:
            getattr(packaging, name)(*(pool[i] for i in positions), **{k: pool[i] for k, i in keywords.items()})
        except DEFINED:
            pass
        finally:
            os.chdir(previous)

