"""kestrix.skills.release: checking built artifacts against the release manifest, and the
manifest that a frozen build carries."""

import io
import json
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest
from helpers.archives import encrypted_wheel, unknown_method_wheel
from helpers.manifests import SKILL_FILES, manifest_of, narrow, write_templates

from kestrix.skills import packaging, release

Error = packaging.SkillReleaseManifestError

# name -> admission flags in the order of FLAGS
REFERENCE = {
    "alpha": (True, True, True, True),
    "beta": (True, False, False, True),
    "gamma": (False, False, False, False),
}


@pytest.fixture
def reference(tmp_path):
    return write_templates(tmp_path / "reference", REFERENCE)


def template_files(skills, declared=None, extra=None, manifest=True) -> dict:
    """Relative paths inside a templates root -> bytes: the skills' files, a manifest declaring
    ``declared`` (default: the carried skills), and ``extra`` entries."""
    files = {f"{name}/{relative}": data for name in skills for relative, data in SKILL_FILES.items()}
    if manifest:
        declared = skills if declared is None else declared
        text = json.dumps(manifest_of({name: REFERENCE[name] for name in declared}))
        files["manifest.json"] = text.encode("utf-8")
    files.update(extra or {})
    return files


# Each maker writes an artifact of its kind whose templates root holds ``files`` and returns
# (path to verify, prefix of the templates root as the report names entries inside it).


def make_wheel(tmp_path, files):
    path = tmp_path / "kestrix_native-1.0-cp312-cp312-linux_x86_64.whl"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("kestrix/__init__.py", "")
        for relative, data in files.items():
            archive.writestr(f"kestrix/skills/templates/{relative}", data)
        archive.writestr("kestrix_native-1.0.dist-info/RECORD", "")
    return path, "kestrix/skills/templates/"


def make_sdist(tmp_path, files):
    path = tmp_path / "kestrix_native-1.0.tar.gz"
    with tarfile.open(path, "w:gz") as archive:
        for relative, data in {"PKG-INFO": b"", **{f"python/kestrix/skills/templates/{k}": v for k, v in files.items()}}.items():
            info = tarfile.TarInfo(f"kestrix_native-1.0/{relative}")
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return path, "kestrix_native-1.0/python/kestrix/skills/templates/"


def make_binary(tmp_path, files):
    writers = pytest.importorskip("PyInstaller.archive.writers", reason="PyInstaller is not installed")
    CArchiveWriter = writers.CArchiveWriter

    sources = tmp_path / "bundle-sources"
    entries = []
    for relative, data in files.items():
        source = sources / relative
        source.parent.mkdir(parents=True, exist_ok=True)
        source.write_bytes(data)
        entries.append((f"kestrix/skills/templates/{relative}", str(source), True, "x"))
    path = tmp_path / "app"
    CArchiveWriter(str(path), entries, "libpython3.12.so")
    return path, "kestrix/skills/templates/"


def make_directory(tmp_path, files):
    root = tmp_path / "site" / "kestrix" / "skills" / "templates"
    root.mkdir(parents=True)
    for relative, data in files.items():
        (root / relative).parent.mkdir(parents=True, exist_ok=True)
        (root / relative).write_bytes(data)
    return tmp_path / "site", "kestrix/skills/templates/"


MAKERS = {"wheel": make_wheel, "sdist": make_sdist, "binary": make_binary, "directory": make_directory}
# kind -> (profile, artifact) passed, and the skills of REFERENCE that they admit
TARGETS = {
    "wheel": ((None, None), ["alpha"]),
    "sdist": ((None, None), ["alpha", "beta"]),
    "binary": (("binary-full", None), ["alpha", "beta"]),
    "directory": ((None, "binary"), ["alpha"]),
}


def verify(kind, tmp_path, reference, files):
    path, prefix = MAKERS[kind](tmp_path, files)
    (profile, artifact), _ = TARGETS[kind]
    report = release.verify_artifact(path, profile=profile, artifact=artifact, templates_dir=reference)
    return report, prefix


KINDS = list(MAKERS)


@pytest.mark.parametrize("kind", KINDS)
def test_an_artifact_carrying_exactly_the_admitted_skills_matches(kind, tmp_path, reference):
    admitted = TARGETS[kind][1]
    report, _ = verify(kind, tmp_path, reference, template_files(admitted))
    assert (report.carried, report.admitted) == (admitted, admitted)
    assert (report.missing, report.refused, report.junk, report.release_check) == ([], [], [], [])
    assert report.ok and report.to_dict()["ok"] is True
    assert report.to_text().endswith("Result: matches the manifest.")


@pytest.mark.parametrize("kind", KINDS)
def test_a_refused_skill_that_is_carried_is_reported(kind, tmp_path, reference):
    admitted = TARGETS[kind][1]
    report, _ = verify(kind, tmp_path, reference, template_files(admitted + ["gamma"]))
    assert report.refused == ["gamma"]
    assert report.missing == [] and not report.ok


@pytest.mark.parametrize("kind", KINDS)
def test_admitted_skills_that_are_not_carried_are_missing(kind, tmp_path, reference):
    admitted = TARGETS[kind][1]
    report, _ = verify(kind, tmp_path, reference, template_files(admitted[1:]))
    assert report.missing == admitted[:1]
    assert report.refused == [] and not report.ok


@pytest.mark.parametrize("kind", KINDS)
def test_junk_is_reported_once_per_entry_with_its_path_inside_the_artifact(kind, tmp_path, reference):
    admitted = TARGETS[kind][1]
    junk = {
        "alpha/__pycache__/helper.cpython-312.pyc": b"\0",
        "alpha/__pycache__/other.cpython-312.pyc": b"\0",
        "alpha/.DS_Store": b"\0",
        "legacy.pyo": b"\0",
        "alpha/data/notes.PYC": b"kept: only exact suffixes are junk",
    }
    report, prefix = verify(kind, tmp_path, reference, template_files(admitted, extra=junk))
    assert report.junk == [prefix + "alpha/.DS_Store", prefix + "alpha/__pycache__", prefix + "legacy.pyo"]
    assert report.refused == [] and report.missing == [] and not report.ok


@pytest.mark.parametrize("kind", KINDS)
def test_a_manifest_naming_skills_the_artifact_does_not_carry_fails_the_release_check(kind, tmp_path, reference):
    admitted = TARGETS[kind][1]
    report, _ = verify(kind, tmp_path, reference, template_files(admitted, declared=admitted + ["gamma"]))
    assert report.release_check == ["manifest 声明了不存在的模板目录: gamma"]
    assert not report.ok


@pytest.mark.parametrize("kind", KINDS)
def test_an_artifact_without_a_manifest_says_where_it_is_missing(kind, tmp_path, reference):
    admitted = TARGETS[kind][1]
    report, prefix = verify(kind, tmp_path, reference, template_files(admitted, manifest=False))
    (problem,) = report.release_check
    assert problem.startswith("未找到 Skill 发版清单: ")
    assert problem.endswith(prefix + "manifest.json")
    assert "kestrix-verify-" not in problem


def test_the_verdict_follows_the_reference_manifest(tmp_path, reference):
    path, _ = make_wheel(tmp_path, template_files(["alpha"]))
    assert release.verify_artifact(path, templates_dir=reference).ok
    # The manifest changes; the artifact built before it no longer matches.
    write_templates(reference, {**REFERENCE, "alpha": (True, False, True, True), "beta": (True, True, False, True)})
    report = release.verify_artifact(path, templates_dir=reference)
    assert (report.refused, report.missing) == (["alpha"], ["beta"])


def test_the_default_reference_is_the_builtin_templates(tmp_path, reference, monkeypatch):
    monkeypatch.setenv("KESTRIX_BUILTIN_TEMPLATES_DIR", str(reference))
    path, _ = make_wheel(tmp_path, template_files(["alpha"]))
    report = release.verify_artifact(path)
    assert report.reference == str(packaging.get_builtin_templates_dir()) == str(reference)
    assert report.carried == report.admitted == ["alpha"] and report.ok


def test_the_report_as_a_dict_is_json(tmp_path, reference):
    path, _ = make_sdist(tmp_path, template_files(["alpha", "gamma"]))
    report = release.verify_artifact(path, templates_dir=reference)
    assert json.loads(json.dumps(report.to_dict())) == {
        "path": str(path),
        "kind": "sdist",
        "profile": "python-release",
        "artifact": "sdist",
        "reference": str(reference),
        "carried": ["alpha", "gamma"],
        "admitted": ["alpha", "beta"],
        "missing": ["beta"],
        "refused": ["gamma"],
        "junk": [],
        "release_check": [],
        "warnings": [],
        "hints": [],
        "ok": False,
    }


@pytest.mark.parametrize(
    ("kind", "profile", "artifact", "expected"),
    [
        ("wheel", None, None, ("python-release", "wheel")),
        ("sdist", None, None, ("python-release", "sdist")),
        ("binary", None, None, ("binary-minimal", "binary")),
        ("binary", "binary-full", None, ("binary-full", "binary")),
        ("wheel", "dev", None, ("dev", "wheel")),
        ("directory", None, "wheel", ("python-release", "wheel")),
        ("directory", None, "binary", ("binary-minimal", "binary")),
        ("directory", "binary-full", None, ("binary-full", "binary")),
        ("directory", "internal", None, ("internal", "*")),
    ],
)
def test_the_profile_and_artifact_follow_from_the_kind(kind, profile, artifact, expected):
    assert release.resolve_target(kind, profile, artifact) == expected


@pytest.mark.parametrize(
    ("kind", "profile", "artifact", "error", "message"),
    [
        ("directory", None, None, release.ArtifactError, "a directory can be any artifact"),
        ("directory", "python-release", None, release.ArtifactError, "a directory can be any artifact"),
        ("wheel", "binary-full", None, Error, "profile 'binary-full' 不支持产物类型 'wheel'"),
        ("binary", "python-release", None, Error, "profile 'python-release' 不支持产物类型 'binary'"),
        ("wheel", "release", None, Error, "未知 Skill 构建 profile: release"),
    ],
)
def test_profiles_that_cannot_make_the_artifact_are_refused(kind, profile, artifact, error, message):
    with pytest.raises(error, match=message):
        release.resolve_target(kind, profile, artifact)


def _zip_with(tmp_path, name):
    path = tmp_path / "evil.whl"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr(name, b"x")
    return path


def _tar_with(tmp_path, name, kind=tarfile.REGTYPE, target=""):
    path = tmp_path / "evil.tar.gz"
    with tarfile.open(path, "w:gz") as archive:
        archive.addfile(tarfile.TarInfo("pkg-1.0/PKG-INFO"), io.BytesIO(b""))
        info = tarfile.TarInfo(name)
        info.type, info.linkname = kind, target
        archive.addfile(info, io.BytesIO(b""))
    return path


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda tmp: tmp / "absent.whl", "no such file or directory"),
        (lambda tmp: (tmp / "broken.whl").write_bytes(b"not a zip") and tmp / "broken.whl", "cannot read the wheel"),
        (lambda tmp: (tmp / "broken.tar.gz").write_bytes(b"\x1f\x8b\x08junk") and tmp / "broken.tar.gz", "cannot read the sdist"),
        (lambda tmp: _zip_with(tmp, "kestrix/skills/templates/../../../escape"), "unsafe entry name"),
        (lambda tmp: _tar_with(tmp, "/etc/passwd"), "unsafe entry name"),
        (lambda tmp: _zip_with(tmp, "kestrix\\skills\\..\\..\\..\\escape"), "unsafe entry name"),
        (lambda tmp: _tar_with(tmp, "pkg-1.0/python/kestrix/skills/templates/alpha", tarfile.SYMTYPE, "/etc"),
         "unsafe entry in the artifact"),
        (lambda tmp: _tar_with(tmp, "pkg-1.0/python/kestrix/skills/templates/alpha", tarfile.SYMTYPE, "../../../../../.."),
         "unsafe entry in the artifact"),
        (lambda tmp: _tar_with(tmp, "pkg-1.0/python/kestrix/skills/templates/pipe", tarfile.FIFOTYPE),
         "unsafe entry in the artifact"),
        (lambda tmp: (tmp / "notes.txt").write_text("plain") and tmp / "notes.txt", "PyInstaller executable"),
    ],
)
def test_unreadable_artifacts_raise_artifact_error(tmp_path, reference, make, message):
    with pytest.raises(release.ArtifactError, match=message):
        release.verify_artifact(make(tmp_path), profile="python-release", artifact="wheel", templates_dir=reference)


def test_without_pyinstaller_a_binary_cannot_be_read_and_says_so(tmp_path, reference, monkeypatch):
    path, _ = make_binary(tmp_path, template_files(["alpha"]))
    monkeypatch.setitem(sys.modules, "PyInstaller", None)
    monkeypatch.setitem(sys.modules, "PyInstaller.archive.readers", None)
    with pytest.raises(release.ArtifactError, match="needs PyInstaller installed"):
        release.verify_artifact(path, templates_dir=reference)


def test_a_reference_without_a_manifest_raises_the_manifest_error(tmp_path):
    path, _ = make_wheel(tmp_path, template_files(["alpha"]))
    (tmp_path / "empty").mkdir()
    with pytest.raises(Error, match="未找到 Skill 发版清单"):
        release.verify_artifact(path, templates_dir=tmp_path / "empty")


@pytest.mark.parametrize("layout", ["templates root", "kestrix/skills/templates", "python/kestrix/skills/templates"])
def test_a_directory_is_a_templates_root_or_holds_one(tmp_path, reference, layout):
    top = tmp_path / "tree"
    root = top if layout == "templates root" else top / layout
    write_templates(root, {"alpha": REFERENCE["alpha"]})
    report = release.verify_artifact(top, artifact="wheel", templates_dir=reference)
    assert report.carried == ["alpha"] and report.ok


# ---- with_carried_manifest -----------------------------------------------------------------------


def test_the_frozen_manifest_names_only_the_collected_skills(tmp_path, reference):
    datas = packaging.collect_skill_datas(profile="binary-minimal", templates_dir=reference)
    own = ("/somewhere/logo.png", "assets")
    narrowed = release.with_carried_manifest([own, *datas], tmp_path / "build")

    manifest_source, manifest_destination = narrowed[-1]
    assert Path(manifest_destination) == Path("kestrix", "skills", "templates")
    assert Path(manifest_source).parent.parent == tmp_path / "build"
    written = json.loads(Path(manifest_source).read_text(encoding="utf-8"))
    assert list(written["skills"]) == ["alpha"]
    assert written["default"] == manifest_of(REFERENCE)["default"]
    # Every other pair is kept, in order; the original manifest file is untouched.
    assert narrowed[:-1] == [own, *datas[:-1]]
    assert json.loads((reference / "manifest.json").read_text(encoding="utf-8")) == manifest_of(REFERENCE)


def test_datas_without_a_manifest_pair_are_returned_as_they_are(tmp_path):
    datas = [("/a/SKILL.md", str(Path("kestrix", "skills", "templates", "a")))]
    assert release.with_carried_manifest(datas, tmp_path) == datas
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("manifest", "problem"),
    [
        (b"\xff\xfe{}", "kestrix/skills/templates/manifest.json: not UTF-8 text: invalid start byte"),
        (b"{,}", "Skill 发版清单 JSON 无效: kestrix/skills/templates/manifest.json"),
        (b"[]", "Skill 发版清单根节点必须是对象"),
    ],
)
def test_an_unreadable_manifest_inside_the_artifact_is_a_release_check_problem(tmp_path, reference, manifest, problem):
    path, _ = make_wheel(tmp_path, {**template_files(["alpha"], manifest=False), "manifest.json": manifest})
    report = release.verify_artifact(path, templates_dir=reference)
    assert report.release_check == [problem]
    assert report.carried == ["alpha"] and not report.ok


# ---- a reference narrowed by a release build -------------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
def test_a_narrowed_reference_gives_no_verdict(kind, tmp_path, reference):
    narrow(reference)
    admitted = TARGETS[kind][1]
    with pytest.raises(release.NarrowedReferenceError, match="narrowed by a release build to the skills of its wheel under profile python-release") as refused:
        verify(kind, tmp_path, reference, template_files(admitted))
    assert refused.value.templates == reference
    assert refused.value.narrowing.profile == "python-release"


def test_a_narrowed_builtin_reference_gives_no_verdict(tmp_path, reference, monkeypatch):
    monkeypatch.setenv("KESTRIX_BUILTIN_TEMPLATES_DIR", str(narrow(reference)))
    path, _ = make_wheel(tmp_path, template_files(["alpha"]))
    with pytest.raises(release.NarrowedReferenceError):
        release.verify_artifact(path)


@pytest.mark.parametrize(
    ("marker", "expected"),
    [
        (None, None),
        (
            b'{"profile": "python-release", "artifact": "sdist", "complete_for": [["python-release", "wheel"]]}',
            ("python-release", "sdist", {("python-release", "wheel")}),
        ),
        # Still a narrowed copy, though it cannot say of what.
        (b"\xff not json", (None, None, set())),
        (b'{"profile": 3, "complete_for": [["x"], "y", ["binary-full", "binary"]]}', (None, None, {("binary-full", "binary")})),
    ],
)
def test_the_marker_is_read_for_what_it_can_say(tmp_path, reference, marker, expected):
    if marker is not None:
        (reference / release.NARROWED_MARKER).write_bytes(marker)
    narrowing = release.narrowing_of(reference)
    if expected is None:
        assert narrowing is None
    else:
        assert (narrowing.profile, narrowing.artifact, set(narrowing.complete_for)) == expected


@pytest.mark.parametrize(
    ("complete_for", "profile", "lacking"),
    [
        ([("binary-minimal", "binary")], "binary-minimal", None),
        ([("binary-minimal", "binary")], "binary-full", "binary-full admits"),
        ([("binary-minimal", "binary")], None, "binary-full admits"),
        ([], None, "binary-minimal and binary-full admit"),
        ([("binary-minimal", "binary"), ("binary-full", "binary")], None, None),
        ([("binary-minimal", "binary"), ("binary-full", "binary")], "dev", "dev admits"),
    ],
)
def test_collecting_from_a_narrowed_copy_warns_when_it_lacks_admitted_skills(
    tmp_path, reference, complete_for, profile, lacking
):
    narrow(reference, complete_for=complete_for)
    warning = release.narrowed_copy_warning(reference, profile)
    if lacking is None:
        assert warning is None
    else:
        assert f"lacks skills that {lacking} to the binary" in warning
        assert warning.startswith(f"{reference} is a release copy narrowed to the skills of its wheel under profile python-release")


def test_a_full_copy_never_warns(reference):
    assert release.narrowed_copy_warning(reference, "binary-full") is None


def test_the_recipe_helper_warns_when_collecting_from_a_narrowed_copy(tmp_path, reference):
    narrow(reference, complete_for=[("binary-minimal", "binary")])
    datas = packaging.collect_skill_datas(profile="binary-full", templates_dir=reference)
    with pytest.warns(release.NarrowedTemplatesWarning, match="lacks skills that binary-full admits"):
        release.with_carried_manifest(datas, tmp_path / "build", profile="binary-full")
    # The minimal binary loses nothing by this copy.
    datas = packaging.collect_skill_datas(profile="binary-minimal", templates_dir=reference)
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        release.with_carried_manifest(datas, tmp_path / "build", profile="binary-minimal")


# ---- hints and flag warnings -----------------------------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
def test_a_bundle_carrying_the_collected_manifest_is_pointed_at_with_carried_manifest(kind, tmp_path, reference):
    admitted = TARGETS[kind][1]
    missing = sorted(set(REFERENCE) - set(admitted))
    report, _ = verify(kind, tmp_path, reference, template_files(admitted, declared=list(REFERENCE)))
    assert report.release_check == [f"manifest 声明了不存在的模板目录: {name}" for name in missing]
    if report.artifact == "binary":
        assert report.hints == [release.CARRIED_MANIFEST_HINT]
        assert f"Hint: {release.CARRIED_MANIFEST_HINT}" in report.to_text().splitlines()
    else:
        assert report.hints == []


@pytest.mark.parametrize(
    ("manifest", "expected"),
    [
        ({"default": {"wheel": False}, "skills": {"a": {"wheel": True, "source": False}}}, []),
        (
            {"default": {"wheel": "false"}, "skills": {"a": {"wheel": "false", "binary": 0, "tier": "x"}}},
            [
                '"default", flag "wheel": "false" is not a JSON boolean (read by truthiness, it admits)',
                'skill "a", flag "wheel": "false" is not a JSON boolean (read by truthiness, it admits)',
                'skill "a", flag "binary": 0 is not a JSON boolean (read by truthiness, it refuses)',
            ],
        ),
        (
            {"skills": {"b": {"binary_full": None, "source": [1]}, "c": "not an entry"}},
            [
                'skill "b", flag "source": [1] is not a JSON boolean (read by truthiness, it admits)',
                'skill "b", flag "binary_full": null is not a JSON boolean (read by truthiness, it refuses)',
            ],
        ),
        ([], []),
    ],
)
def test_flags_that_are_not_json_booleans_are_named(manifest, expected):
    assert release.flag_warnings(manifest) == expected


def test_verify_reports_the_reference_flags_without_failing_on_them(tmp_path, reference):
    manifest = manifest_of(REFERENCE)
    manifest["skills"]["alpha"]["wheel"] = "true"
    (reference / "manifest.json").write_text(json.dumps(manifest), encoding="utf-8")
    path, _ = make_wheel(tmp_path, template_files(["alpha"]))
    report = release.verify_artifact(path, templates_dir=reference)
    assert report.warnings == ['skill "alpha", flag "wheel": "true" is not a JSON boolean (read by truthiness, it admits)']
    assert report.ok


# ---- archives that cannot be read, or are too large ---------------------------------------------------


def _encrypted(tmp_path):
    return encrypted_wheel(tmp_path / "encrypted.whl")


def _unknown_method(tmp_path):
    return unknown_method_wheel(tmp_path / "method.whl")


def _damaged(tmp_path):
    path = tmp_path / "damaged.whl"
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("kestrix/big.txt", b"abc" * 10_000)
    data = bytearray(path.read_bytes())
    data[60:80] = bytes(20)
    path.write_bytes(bytes(data))
    return path


def _truncated_sdist(tmp_path):
    path, _ = make_sdist(tmp_path, template_files(["alpha"]))
    path.write_bytes(path.read_bytes()[:-60])
    return path


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (_encrypted, "cannot read the wheel .*: the member kestrix/extra.txt is encrypted"),
        (_unknown_method, "uses compression method 99, which is not readable"),
        (_damaged, "cannot read the wheel"),
        (_truncated_sdist, "cannot read the sdist"),
    ],
)
def test_archives_that_cannot_be_read_raise_artifact_error(tmp_path, reference, make, message):
    with pytest.raises(release.ArtifactError, match=message):
        release.verify_artifact(make(tmp_path), templates_dir=reference)


def test_an_sdist_packed_from_inside_its_directory_is_read(tmp_path, reference):
    """`tar -C dir .` makes "./" the first member and puts "./" before every name."""
    tree = tmp_path / "tree" / "kestrix_native-1.0" / "python" / "kestrix" / "skills" / "templates"
    write_templates(tree, {name: REFERENCE[name] for name in ("alpha", "beta")})
    path = tmp_path / "kestrix_native-1.0.tar.gz"
    with tarfile.open(path, "w:gz") as archive:
        archive.add(tmp_path / "tree", arcname=".")
    with tarfile.open(path) as archive:
        assert archive.getnames()[0] == "."
    report = release.verify_artifact(path, templates_dir=reference)
    assert report.carried == ["alpha", "beta"] and report.ok


@pytest.mark.parametrize("kind", ["wheel", "sdist", "binary"])
def test_an_archive_over_the_size_limit_is_refused_before_it_is_unpacked(kind, tmp_path, reference):
    admitted = TARGETS[kind][1]
    files = template_files(admitted, extra={"alpha/data/blob.bin": bytes(200_000)})
    path, _ = MAKERS[kind](tmp_path, files)
    (profile, artifact), _ = TARGETS[kind]
    with pytest.raises(release.ArtifactTooLargeError, match="more than 100000 bytes unpacked") as refused:
        release.verify_artifact(path, profile=profile, artifact=artifact, templates_dir=reference, max_size=100_000)
    assert refused.value.limit == 100_000 and refused.value.size > 100_000
    report = release.verify_artifact(path, profile=profile, artifact=artifact, templates_dir=reference, max_size=300_000)
    assert report.ok


@pytest.mark.parametrize("kind", ["wheel", "sdist", "binary"])
def test_a_manifest_that_unpacks_past_the_limit_is_refused(kind, tmp_path, reference):
    admitted = TARGETS[kind][1]
    files = template_files(admitted)
    files["manifest.json"] += b" " * 300_000
    path, _ = MAKERS[kind](tmp_path, files)
    (profile, artifact), _ = TARGETS[kind]
    with pytest.raises(release.ArtifactTooLargeError):
        release.verify_artifact(path, profile=profile, artifact=artifact, templates_dir=reference, max_size=200_000)


# ---- a directory is judged at its templates root -----------------------------------------------------


def test_a_checkouts_environments_and_build_folders_are_not_the_artifacts_junk(tmp_path, reference):
    checkout = tmp_path / "checkout"
    write_templates(checkout / "python" / "kestrix" / "skills" / "templates", {"alpha": REFERENCE["alpha"]})
    for junk in (".venv/lib/python3.12/site-packages/x/__pycache__/x.cpython-312.pyc", "build/cp312/.DS_Store", "tests/__pycache__/t.pyc"):
        (checkout / junk).parent.mkdir(parents=True, exist_ok=True)
        (checkout / junk).write_bytes(b"\0")
    (checkout / "python" / "kestrix" / "skills" / "templates" / "alpha" / ".DS_Store").write_bytes(b"\0")
    report = release.verify_artifact(checkout, artifact="wheel", templates_dir=reference)
    assert report.junk == ["python/kestrix/skills/templates/alpha/.DS_Store"]
    assert report.carried == ["alpha"]
