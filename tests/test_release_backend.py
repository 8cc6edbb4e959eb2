"""The in-tree build backend: the release manifest applied to built wheels and sdists.

The backend is build tooling, not part of the installed package, so it is loaded from the
repository; the packaging module it loads out of a wheel is the installed one, copied into a
wheel made here.
"""

import base64
import csv
import hashlib
import importlib.util
import io
import json
import os
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from helpers.manifests import FLAGS, SKILL_FILES, manifest_of

from kestrix.skills import packaging

REPO = Path(__file__).resolve().parents[1]


@pytest.fixture(scope="module")
def backend():
    spec = importlib.util.spec_from_file_location("release_backend", REPO / "build_backend" / "release_backend.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# name -> (source, wheel, binary, binary_full); every variant keeps wheel within source, as a
# manifest must for a wheel built from the sdist.
MANIFESTS = {
    "as shipped": {"alpha": (1, 1, 1, 1), "beta": (1, 0, 0, 1), "gamma": (0, 0, 0, 0)},
    "beta to the wheel": {"alpha": (1, 1, 1, 1), "beta": (1, 1, 0, 1), "gamma": (0, 0, 0, 0)},
    "alpha withdrawn": {"alpha": (0, 0, 1, 1), "beta": (1, 0, 0, 1), "gamma": (0, 0, 0, 0)},
    "nothing released": {"alpha": (0, 0, 0, 0), "beta": (0, 0, 0, 0), "gamma": (0, 0, 0, 0)},
}


def write_source_templates(root: Path, flags: dict, skip_files=()) -> Path:
    for name in flags:
        for relative, data in SKILL_FILES.items():
            if (name, relative) in skip_files:
                continue
            (root / name / relative).parent.mkdir(parents=True, exist_ok=True)
            (root / name / relative).write_bytes(data)
    (root / "manifest.json").write_text(json.dumps(manifest_of(flags), indent=2), encoding="utf-8")
    return root


def packaging_module_bytes() -> tuple[str, bytes]:
    path = Path(packaging.__file__)
    return f"kestrix/skills/{path.name}", path.read_bytes()


def make_wheel(path: Path, templates: Path, extra_templates=None) -> Path:
    """A wheel as scikit-build-core lays it out: the package, the compiled packaging module, the
    templates copied from ``templates`` (plus ``extra_templates``), and a dist-info with RECORD."""
    module_name, module_data = packaging_module_bytes()
    entries = {"kestrix/__init__.py": b'"""kestrix"""\n', module_name: module_data}
    for file in sorted(templates.rglob("*")):
        if file.is_file():
            entries[f"kestrix/skills/templates/{file.relative_to(templates).as_posix()}"] = file.read_bytes()
    for relative, data in (extra_templates or {}).items():
        entries[f"kestrix/skills/templates/{relative}"] = data
    entries["kestrix_native-1.0.dist-info/METADATA"] = b"Metadata-Version: 2.1\nName: kestrix-native\nVersion: 1.0\n"
    entries["kestrix_native-1.0.dist-info/WHEEL"] = b"Wheel-Version: 1.0\n"
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries.items():
            info = zipfile.ZipInfo(name, (2024, 1, 2, 3, 4, 6))
            info.external_attr = (0o100755 if name.endswith(".so") else 0o100644) << 16
            archive.writestr(info, data)
        archive.writestr("kestrix_native-1.0.dist-info/RECORD", "stale\n")
    return path


def wheel_entries(path: Path) -> dict[str, bytes]:
    with zipfile.ZipFile(path) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist()}


def templates_in(entries, prefix) -> set[str]:
    return {name[len(prefix) :] for name in entries if name.startswith(prefix)}


MARKER = "release-narrowed.json"


def expected_files(names, with_manifest=True) -> set[str]:
    """The files of the skills ``names``, and the narrowed manifest with its marker."""
    files = {f"{name}/{relative}" for name in names for relative in SKILL_FILES}
    return files | {"manifest.json", MARKER} if with_manifest else files


# ---- the wheel ----------------------------------------------------------------------------------


@pytest.mark.parametrize("variant", list(MANIFESTS))
def test_the_wheel_carries_what_the_manifest_admits_to_it(backend, tmp_path, variant):
    source = write_source_templates(tmp_path / "source", MANIFESTS[variant])
    junk = {"alpha/__pycache__/x.cpython-312.pyc": b"\0", ".DS_Store": b"\0", "beta/old.pyo": b"\0"}
    wheel = make_wheel(tmp_path / "kestrix_native-1.0-cp312-cp312-linux_x86_64.whl", source, junk)
    before = wheel_entries(wheel)

    kept = backend.apply_admission_to_wheel(wheel, "python-release", source)

    admitted = packaging.selected_skill_names(profile="python-release", artifact="wheel", templates_dir=source)
    assert kept == sorted(admitted)
    after = wheel_entries(wheel)
    assert templates_in(after, "kestrix/skills/templates/") == expected_files(admitted)
    manifest = json.loads(after["kestrix/skills/templates/manifest.json"])
    assert list(manifest["skills"]) == [name for name in MANIFESTS[variant] if name in admitted]
    assert manifest["default"] == manifest_of({})["default"]
    # Outside the templates nothing changes, byte for byte.
    for name, data in before.items():
        if not name.startswith("kestrix/skills/templates/") and not name.endswith("RECORD"):
            assert after[name] == data


def test_the_wheel_keeps_its_entries_attributes_and_gets_a_true_record(backend, tmp_path):
    source = write_source_templates(tmp_path / "source", MANIFESTS["as shipped"])
    wheel = make_wheel(tmp_path / "kestrix_native-1.0-cp312-cp312-linux_x86_64.whl", source)
    with zipfile.ZipFile(wheel) as archive:
        before = {info.filename: (info.external_attr, info.date_time) for info in archive.infolist()}

    backend.apply_admission_to_wheel(wheel, "python-release", source)

    with zipfile.ZipFile(wheel) as archive:
        infos = archive.infolist()
        assert archive.testzip() is None
        for info in infos:
            # The marker is new; it takes the manifest's time and mode.
            known = "kestrix/skills/templates/manifest.json" if info.filename.endswith(MARKER) else info.filename
            assert (info.external_attr, info.date_time) == before[known]
        record = list(csv.reader(io.StringIO(archive.read("kestrix_native-1.0.dist-info/RECORD").decode())))
        names = [info.filename for info in infos]
    assert names[-1] == "kestrix_native-1.0.dist-info/RECORD"
    assert [row[0] for row in record] == names
    for name, digest, size in record[:-1]:
        data = wheel_entries(wheel)[name]
        assert digest == "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        assert int(size) == len(data)
    assert record[-1] == ["kestrix_native-1.0.dist-info/RECORD", "", ""]
    assert not (tmp_path / "kestrix_native-1.0-cp312-cp312-linux_x86_64.whl.part").exists()


@pytest.mark.parametrize(
    ("flags", "skip", "message"),
    [
        # The manifest admits beta to the wheel, but the built wheel does not hold it.
        ({"alpha": (1, 1, 1, 1), "beta": (1, 1, 0, 0)}, (), "did not carry them: beta"),
        # An admitted skill without its version file fails the release check.
        ({"alpha": (1, 1, 1, 1)}, (("alpha", "data/VERSION.json"),), "alpha: 发版准入 Skill 必须包含 data/VERSION.json"),
    ],
)
def test_a_wheel_that_cannot_be_made_to_obey_fails_the_build(backend, tmp_path, flags, skip, message):
    source = write_source_templates(tmp_path / "source", flags, skip_files=skip)
    built = write_source_templates(tmp_path / "built", {"alpha": flags["alpha"]}, skip_files=skip)
    wheel = make_wheel(tmp_path / "kestrix_native-1.0-cp312-cp312-linux_x86_64.whl", built)
    before = wheel.read_bytes()
    with pytest.raises(backend.ReleaseBuildError, match=message):
        backend.apply_admission_to_wheel(wheel, "python-release", source)
    assert wheel.read_bytes() == before


def test_a_wheel_without_a_loadable_packaging_module_fails_the_build(backend, tmp_path):
    source = write_source_templates(tmp_path / "source", MANIFESTS["as shipped"])
    wheel = tmp_path / "kestrix_native-1.0-cp312-cp312-linux_x86_64.whl"
    with zipfile.ZipFile(wheel, "w") as archive:
        archive.writestr("kestrix/skills/templates/manifest.json", "{}")
    with pytest.raises(backend.ReleaseBuildError, match="no kestrix/skills/packaging extension module"):
        backend.apply_admission_to_wheel(wheel, "python-release", source)


ALL_RELEASES = [["binary-full", "binary"], ["binary-minimal", "binary"], ["python-release", "sdist"], ["python-release", "wheel"]]


@pytest.mark.parametrize(
    ("variant", "complete_for"),
    [
        # The wheel keeps alpha: enough for the minimal binary, not for the sdist or the full binary.
        ("as shipped", [["binary-minimal", "binary"], ["python-release", "wheel"]]),
        ("beta to the wheel", ALL_RELEASES),
        ("alpha withdrawn", [["python-release", "wheel"]]),
        ("nothing released", ALL_RELEASES),
    ],
)
def test_beside_the_wheels_manifest_a_marker_says_what_the_copy_still_serves(backend, tmp_path, variant, complete_for):
    source = write_source_templates(tmp_path / "source", MANIFESTS[variant])
    wheel = make_wheel(tmp_path / "kestrix_native-1.0-cp312-cp312-linux_x86_64.whl", source)
    backend.apply_admission_to_wheel(wheel, "python-release", source)
    marker = json.loads(wheel_entries(wheel)[f"kestrix/skills/templates/{MARKER}"])
    assert marker == {"profile": "python-release", "artifact": "wheel", "complete_for": complete_for}


def test_a_wheel_from_a_narrowed_tree_vouches_for_no_more_than_the_tree(backend, tmp_path):
    source = write_source_templates(tmp_path / "source", MANIFESTS["as shipped"])
    earlier = {"profile": "python-release", "artifact": "sdist", "complete_for": [["python-release", "wheel"]]}
    (source / MARKER).write_text(json.dumps(earlier), encoding="utf-8")
    wheel = make_wheel(tmp_path / "kestrix_native-1.0-cp312-cp312-linux_x86_64.whl", source)
    backend.apply_admission_to_wheel(wheel, "python-release", source)
    names = [info.filename for info in zipfile.ZipFile(wheel).infolist()]
    assert names.count(f"kestrix/skills/templates/{MARKER}") == 1
    marker = json.loads(wheel_entries(wheel)[f"kestrix/skills/templates/{MARKER}"])
    assert marker["complete_for"] == [["python-release", "wheel"]]


PROFILE_HOOKS = {
    "wheel": ["get_requires_for_build_wheel", "prepare_metadata_for_build_wheel", "build_wheel"],
    "sdist": ["get_requires_for_build_sdist", "build_sdist"],
}


@pytest.mark.parametrize(
    ("profile", "artifact", "why"),
    [
        ("binary-full", "wheel", "makes no wheel"),
        ("binary-minimal", "wheel", "makes no wheel"),
        ("binary-minimal", "sdist", "makes no sdist"),
        ("release", "wheel", "is not a build profile"),
    ],
)
def test_a_profile_that_cannot_make_the_artifact_stops_every_hook_with_one_line(
    backend, monkeypatch, profile, artifact, why
):
    def must_not_build(*args, **kwargs):
        raise AssertionError("built although the profile was refused")

    monkeypatch.setenv("KESTRIX_SKILL_PROFILE", profile)
    for name in ("build_wheel", "build_sdist", "get_requires_for_build_wheel", "get_requires_for_build_sdist",
                 "prepare_metadata_for_build_wheel"):
        monkeypatch.setattr(backend._scikit_build, name, must_not_build)
    for hook in PROFILE_HOOKS[artifact]:
        with pytest.raises(SystemExit) as stopped:
            getattr(backend, hook)(str(Path(tempfile.gettempdir())))
        line = stopped.value.code
        assert isinstance(line, str) and "\n" not in line and line.isascii()
        assert line.startswith(f"error: kestrix-native: cannot build the {artifact}: KESTRIX_SKILL_PROFILE={profile} {why}.")
        assert "KESTRIX_SKILL_PROFILE=python-release" in line and "dev or internal" in line


def test_a_profile_recorded_in_an_sdist_is_named_as_such(backend, tmp_path, monkeypatch):
    monkeypatch.delenv("KESTRIX_SKILL_PROFILE", raising=False)
    monkeypatch.chdir(tmp_path)
    (tmp_path / "kestrix-skill-profile").write_text("binary-full\n", encoding="utf-8")
    with pytest.raises(SystemExit, match="the profile binary-full recorded in kestrix-skill-profile"):
        backend.get_requires_for_build_wheel()


def test_pip_install_under_a_binary_profile_ends_in_the_backends_line(tmp_path):
    """What a developer sees: pip's account of the failed hook holds the backend's one line."""
    result = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "--dry-run", str(REPO)],
        cwd=tmp_path,
        env={**os.environ, "KESTRIX_SKILL_PROFILE": "binary-minimal"},
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode != 0
    output = result.stdout + result.stderr
    assert "Traceback" not in output, output
    assert "error: kestrix-native: cannot build the wheel: KESTRIX_SKILL_PROFILE=binary-minimal makes no wheel." in output


def test_a_refusal_deep_in_the_build_is_one_line_too(backend, tmp_path, monkeypatch):
    source = write_source_templates(tmp_path / "source", {"alpha": (1, 1, 1, 1), "beta": (0, 1, 0, 0)})
    sdist = make_sdist(tmp_path / f"{TOP}.tar.gz", source)
    monkeypatch.setenv("KESTRIX_SKILL_PROFILE", "python-release")
    monkeypatch.setattr(backend._scikit_build, "build_sdist", lambda directory, settings=None: sdist.name)
    with pytest.raises(SystemExit, match="^error: kestrix-native: the manifest admits these skills to the wheel"):
        backend.build_sdist(str(tmp_path))


# ---- the sdist ----------------------------------------------------------------------------------

TOP = "kestrix_native-1.0"


def make_sdist(path: Path, templates: Path, extra=None) -> Path:
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as archive:
        entries = {"PKG-INFO": b"Metadata-Version: 2.1\n", "pyproject.toml": b"[project]\n"}
        for file in sorted(templates.rglob("*")):
            if file.is_file():
                entries[f"python/kestrix/skills/templates/{file.relative_to(templates).as_posix()}"] = file.read_bytes()
        entries.update(extra or {})
        for name, data in entries.items():
            info = tarfile.TarInfo(f"{TOP}/{name}")
            info.size, info.mtime, info.mode = len(data), 1667997420, 0o644
            archive.addfile(info, io.BytesIO(data))
    return path


def sdist_entries(path: Path) -> dict[str, bytes]:
    with tarfile.open(path) as archive:
        return {member.name: archive.extractfile(member).read() for member in archive.getmembers() if member.isfile()}


@pytest.mark.parametrize("variant", list(MANIFESTS))
def test_the_sdist_carries_what_the_manifest_admits_to_it(backend, tmp_path, variant):
    source = write_source_templates(tmp_path / "source", MANIFESTS[variant])
    junk = {"python/kestrix/skills/templates/alpha/__pycache__/x.pyc": b"\0", "src/.DS_Store": b"\0"}
    sdist = make_sdist(tmp_path / f"{TOP}.tar.gz", source, junk)
    before = sdist_entries(sdist)

    kept = backend.apply_admission_to_sdist(sdist, "python-release")

    admitted = packaging.selected_skill_names(profile="python-release", artifact="sdist", templates_dir=source)
    assert kept == admitted
    after = sdist_entries(sdist)
    assert templates_in(after, f"{TOP}/python/kestrix/skills/templates/") == expected_files(admitted)
    manifest = json.loads(after[f"{TOP}/python/kestrix/skills/templates/manifest.json"])
    assert sorted(manifest["skills"]) == admitted
    assert f"{TOP}/src/.DS_Store" not in after
    assert after[f"{TOP}/kestrix-skill-profile"] == b"python-release\n"
    assert after[f"{TOP}/PKG-INFO"] == before[f"{TOP}/PKG-INFO"]
    with tarfile.open(sdist) as archive:
        assert {member.mtime for member in archive.getmembers()} == {1667997420}


def test_an_sdist_of_an_sdist_records_its_profile_and_its_narrowing_once(backend, tmp_path):
    source = write_source_templates(tmp_path / "source", MANIFESTS["as shipped"])
    earlier = {"profile": "python-release", "artifact": "sdist", "complete_for": [["python-release", "sdist"]]}
    marker_name = f"python/kestrix/skills/templates/{MARKER}"
    sdist = make_sdist(
        tmp_path / f"{TOP}.tar.gz",
        source,
        {"kestrix-skill-profile": b"python-release\n", marker_name: json.dumps(earlier).encode()},
    )
    backend.apply_admission_to_sdist(sdist, "python-release")
    with tarfile.open(sdist) as archive:
        names = [member.name for member in archive.getmembers()]
    assert names.count(f"{TOP}/kestrix-skill-profile") == 1
    assert names.count(f"{TOP}/{marker_name}") == 1
    marker = json.loads(sdist_entries(sdist)[f"{TOP}/{marker_name}"])
    assert marker == {"profile": "python-release", "artifact": "sdist", "complete_for": [["python-release", "sdist"]]}


def test_beside_the_sdists_manifest_a_marker_says_what_the_copy_still_serves(backend, tmp_path):
    # The sdist keeps alpha and beta; both binaries admit delta, which only they carry.
    source = write_source_templates(tmp_path / "source", {**MANIFESTS["as shipped"], "delta": (0, 0, 1, 1)})
    sdist = make_sdist(tmp_path / f"{TOP}.tar.gz", source)
    backend.apply_admission_to_sdist(sdist, "python-release")
    marker = json.loads(sdist_entries(sdist)[f"{TOP}/python/kestrix/skills/templates/{MARKER}"])
    assert marker == {
        "profile": "python-release",
        "artifact": "sdist",
        "complete_for": [["python-release", "sdist"], ["python-release", "wheel"]],
    }


def test_an_sdist_refusing_what_the_wheel_admits_fails_the_build(backend, tmp_path):
    source = write_source_templates(tmp_path / "source", {"alpha": (1, 1, 1, 1), "beta": (0, 1, 0, 0)})
    sdist = make_sdist(tmp_path / f"{TOP}.tar.gz", source)
    before = sdist.read_bytes()
    with pytest.raises(backend.ReleaseBuildError, match="to the wheel but not to the sdist.*: beta"):
        backend.apply_admission_to_sdist(sdist, "python-release")
    assert sdist.read_bytes() == before


@pytest.mark.parametrize(
    ("environment", "recorded", "expected"),
    [
        (None, None, "dev"),
        ("  ", None, "dev"),
        (" python-release ", None, "python-release"),
        (None, "python-release\n", "python-release"),
        ("\t", "python-release\n", "python-release"),
        ("dev", "python-release\n", "dev"),
        (None, "\n", "dev"),
    ],
)
def test_the_build_profile_is_the_environment_then_the_recorded_one_then_dev(
    backend, tmp_path, monkeypatch, environment, recorded, expected
):
    if environment is None:
        monkeypatch.delenv("KESTRIX_SKILL_PROFILE", raising=False)
    else:
        monkeypatch.setenv("KESTRIX_SKILL_PROFILE", environment)
    if recorded is not None:
        (tmp_path / "kestrix-skill-profile").write_text(recorded, encoding="utf-8")
    assert backend.build_profile(tmp_path) == expected


# ---- the sdist's rule against the module's ---------------------------------------------------------

FLAG_VALUES = st.sampled_from([True, False, None, 0, 1, 2.5, "", "no", [], [0], {}, {"x": 1}])
ENTRY = st.one_of(
    st.dictionaries(st.sampled_from(FLAGS + ("tier", "reason")), FLAG_VALUES, max_size=5),
    st.sampled_from([True, "entry", [], None, 3]),
)
NAMES = st.sampled_from(["a", "b", "C", ".hidden", "x-y"])


@settings(max_examples=300, deadline=None)
@given(
    skills=st.dictionaries(NAMES, ENTRY, max_size=5),
    default=st.one_of(st.none(), st.dictionaries(st.sampled_from(FLAGS), FLAG_VALUES, max_size=4)),
    directories=st.sets(NAMES, max_size=5),
    profile=st.sampled_from(["dev", "internal", "python-release", "binary-minimal", "binary-full", "DEV", "release"]),
    artifact=st.sampled_from(["sdist", "wheel", "binary", "other"]),
)
def test_the_sdist_rule_answers_as_the_module_does(backend, skills, default, directories, profile, artifact):
    manifest = {"skills": skills} if default is None else {"skills": skills, "default": default}
    with tempfile.TemporaryDirectory() as scratch:
        root = Path(scratch)
        for name in directories:
            (root / name).mkdir()
        text = json.dumps(manifest)
        (root / "manifest.json").write_text(text, encoding="utf-8")
        try:
            native = packaging.selected_skill_names(profile=profile, artifact=artifact, templates_dir=root)
        except packaging.SkillReleaseManifestError as error:
            native = ("error", str(error))
    try:
        mine = backend.admitted_skills(backend.parse_manifest(text, "m"), sorted(directories), profile, artifact)
    except backend.ReleaseBuildError as error:
        mine = ("error", str(error))
    assert mine == native


def test_the_profile_table_is_the_module_s(backend):
    assert backend.PROFILE_KEYS == packaging._PROFILE_KEYS


def test_the_marker_is_written_where_the_release_gate_reads_it(backend):
    from kestrix.skills import release

    assert backend.NARROWED_MARKER == release.NARROWED_MARKER == MARKER


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("[1]", "Skill 发版清单根节点必须是对象"),
        ('{"skills": []}', "Skill 发版清单必须包含 skills 对象"),
        ("{,}", "Skill 发版清单 JSON 无效: where"),
    ],
)
def test_the_sdist_rule_refuses_manifests_as_the_loader_does(backend, tmp_path, text, message):
    (tmp_path / "manifest.json").write_text(text, encoding="utf-8")
    with pytest.raises(packaging.SkillReleaseManifestError) as native:
        packaging.load_release_manifest(tmp_path)
    with pytest.raises(backend.ReleaseBuildError) as mine:
        backend.parse_manifest(text, "where")
    assert str(mine.value) == message
    assert str(native.value).split(":")[0] == message.split(":")[0]


def test_the_backend_offers_every_hook_of_scikit_build_core(backend):
    from scikit_build_core import build as scikit_build

    hooks = [name for name in dir(scikit_build) if name.startswith(("build_", "get_requires_", "prepare_metadata_"))]
    assert hooks and all(callable(getattr(backend, name)) for name in hooks)
    assert sorted(backend.__all__) == sorted(hooks)


def test_the_project_builds_through_the_backend():
    import tomllib

    system = tomllib.loads((REPO / "pyproject.toml").read_text(encoding="utf-8"))["build-system"]
    assert system["build-backend"] == "release_backend"
    assert (REPO / system["backend-path"][0] / "release_backend.py").is_file()
