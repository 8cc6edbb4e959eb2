"""The release road end to end: the sdist and the wheel built as a release engineer builds them,
a one-file PyInstaller binary of the example program, and an editable install.

Every expectation comes from the repository's release manifest through the installed packaging
module, so a manifest change that the artifacts do not follow fails here. These tests build real
artifacts (about a minute in all) and are left out of the sanitizer run.
"""

import json
import os
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

from kestrix.skills import packaging

pytestmark = pytest.mark.release_e2e

REPO = Path(__file__).resolve().parents[1]
SOURCE_TEMPLATES = REPO / "python" / "kestrix" / "skills" / "templates"
TIMEOUT = 900


def tool_environment(**extra) -> dict:
    """This environment's tools (cmake, ninja from requirements-dev.txt) first on PATH, so that an
    isolated build finds them and fetches only scikit-build-core; no KESTRIX_ settings."""
    environment = {name: value for name, value in os.environ.items() if not name.startswith("KESTRIX_")}
    environment["PATH"] = os.pathsep.join([str(Path(sys.executable).parent), environment.get("PATH", "")])
    environment.update(extra)
    return environment


def run(command, *, cwd, environment=None, check=True):
    result = subprocess.run(
        [str(part) for part in command],
        cwd=cwd,
        env=environment or tool_environment(),
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=TIMEOUT,
    )
    if check:
        assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return result


def admitted(profile: str, artifact: str) -> list[str]:
    return packaging.selected_skill_names(profile=profile, artifact=artifact, templates_dir=SOURCE_TEMPLATES)


def all_skills() -> list[str]:
    return [path.name for path in packaging.list_template_dirs(SOURCE_TEMPLATES)]


def expected_template_files(skills) -> set[str]:
    """The packable files of ``skills`` in the source tree, and the manifest."""
    files = {"manifest.json"}
    for name in skills:
        for path in (SOURCE_TEMPLATES / name).rglob("*"):
            if packaging._is_packable_file(path):
                files.add(path.relative_to(SOURCE_TEMPLATES).as_posix())
    return files


def verify(artifact, *arguments, templates=SOURCE_TEMPLATES):
    return run(
        [sys.executable, "-m", "kestrix", "skills", "verify", artifact, "--templates", templates, "--json", *arguments],
        cwd=REPO,
        check=False,
    )


@pytest.fixture(scope="session")
def release_dist(tmp_path_factory):
    """``KESTRIX_SKILL_PROFILE=python-release python -m build``: the sdist, then the wheel built
    from it, each in an isolated environment as a release is built."""
    out = tmp_path_factory.mktemp("dist")
    run(
        [sys.executable, "-m", "build", "--outdir", out, REPO],
        cwd=REPO,
        environment=tool_environment(KESTRIX_SKILL_PROFILE="python-release"),
    )
    (sdist,) = out.glob("*.tar.gz")
    (wheel,) = out.glob("*.whl")
    return {"sdist": sdist, "wheel": wheel}


def artifact_files(path: Path) -> dict[str, bytes]:
    if path.name.endswith(".whl"):
        with zipfile.ZipFile(path) as archive:
            return {info.filename: archive.read(info) for info in archive.infolist() if not info.is_dir()}
    with tarfile.open(path) as archive:
        return {member.name: archive.extractfile(member).read() for member in archive.getmembers() if member.isfile()}


def templates_of(files: dict[str, bytes], artifact: str) -> dict[str, bytes]:
    marker = "kestrix/skills/templates/"
    prefix = marker if artifact == "wheel" else next(name for name in files if marker in name).split(marker)[0] + marker
    return {name[len(prefix) :]: data for name, data in files.items() if name.startswith(prefix)}


@pytest.mark.parametrize("artifact", ["sdist", "wheel"])
def test_the_release_artifact_carries_exactly_the_admitted_skills(release_dist, artifact):
    skills = admitted("python-release", artifact)
    assert skills, "the manifest admits nothing to the release; this test would prove little"
    templates = templates_of(artifact_files(release_dist[artifact]), artifact)
    assert set(templates) == expected_template_files(skills)
    manifest = json.loads(templates["manifest.json"])
    assert sorted(manifest["skills"]) == sorted(skills)

    result = verify(release_dist[artifact])
    assert result.returncode == 0, result.stdout + result.stderr
    assert json.loads(result.stdout)["carried"] == sorted(skills)


def package_file(name: str, artifact: str) -> bool:
    """A file of the installed package: all of the wheel but its metadata, the package's own tree
    of the sdist (whose README, tests and metadata are developer material)."""
    if artifact == "wheel":
        return ".dist-info/" not in name
    return name.split("/", 1)[1].startswith("python/")


@pytest.mark.parametrize("artifact", ["sdist", "wheel"])
def test_no_refused_skill_leaves_in_the_release_artifact(release_dist, artifact):
    refused = sorted(set(all_skills()) - set(admitted("python-release", artifact)))
    assert refused, "the manifest refuses nothing; this test would prove little"
    source_manifest = packaging.load_release_manifest(SOURCE_TEMPLATES)
    reasons = [source_manifest["skills"][name]["reason"] for name in refused]
    for name, data in artifact_files(release_dist[artifact]).items():
        text = data.decode("utf-8", errors="replace")
        assert not [reason for reason in reasons if reason in text], name
        if package_file(name, artifact):
            assert not [skill for skill in refused if skill in text], name


def test_a_manifest_change_that_the_artifact_does_not_follow_is_caught(release_dist, tmp_path):
    changed = tmp_path / "templates"
    shutil.copytree(SOURCE_TEMPLATES, changed)
    manifest = json.loads((changed / "manifest.json").read_text(encoding="utf-8"))
    withdrawn = admitted("python-release", "wheel")[0]
    manifest["skills"][withdrawn]["wheel"] = False
    (changed / "manifest.json").write_text(json.dumps(manifest), encoding="utf-8")

    result = verify(release_dist["wheel"], templates=changed)
    assert result.returncode == 1
    assert json.loads(result.stdout)["refused"] == [withdrawn]


def test_the_installed_release_wheel_passes_its_own_release_check(release_dist, tmp_path):
    environment = tmp_path / "venv"
    run([sys.executable, "-m", "venv", environment], cwd=tmp_path)
    python = environment / "bin" / "python"
    run([python, "-m", "pip", "install", "--quiet", "--no-deps", release_dist["wheel"]], cwd=tmp_path)

    report = run([python, "-m", "kestrix", "skills", "report"], cwd=tmp_path, environment=tool_environment())
    assert report.stdout.rstrip().endswith("Release check: no problems.")
    (dev_row,) = [line for line in report.stdout.splitlines() if line.startswith("dev ")]
    assert dev_row.split(None, 2)[2] == ", ".join(admitted("python-release", "wheel"))


# ---- the frozen binary ----------------------------------------------------------------------------


@pytest.fixture(scope="session")
def frozen_example(tmp_path_factory):
    """The example program built into one executable file by examples/frozen/freeze.py."""
    work = tmp_path_factory.mktemp("frozen")
    run(
        [sys.executable, REPO / "examples" / "frozen" / "freeze.py",
         "--distpath", work / "dist", "--workpath", work / "build"],
        cwd=work,
    )
    return work / "dist" / "kestrix-example"


def test_the_frozen_program_finds_its_templates_and_its_registry_inside_the_bundle(frozen_example, tmp_path):
    result = run([frozen_example, "--config-dir", tmp_path / "config"], cwd=tmp_path)
    seen = json.loads(result.stdout)

    assert seen["frozen"] is True
    bundle = Path(seen["bundle"])
    assert Path(seen["templates"]) == bundle / "kestrix" / "skills" / "templates"
    assert not bundle.exists(), "the one-file bundle is unpacked for the run only"
    skills = admitted("binary-full", "binary")
    assert seen["skills"] == skills
    assert set(seen["files"]) == expected_template_files(skills)
    assert seen["release_check"] == []
    assert seen["signature"].startswith("(*, profile: 'str | None' = None")

    registry = seen["registry"]
    assert registry["file"] == str(tmp_path / "config" / "systems.json")
    assert registry["aliases"] == ["ops", "prod"]
    assert registry["prod"]["source"] == "local"
    assert registry["unknown"] == "SystemNotFoundError"
    assert json.loads((tmp_path / "config" / "systems.json").read_text(encoding="utf-8"))[0]["alias"] == "prod"


def test_the_frozen_binary_verifies_against_its_profile(frozen_example):
    result = verify(frozen_example, "--profile", "binary-full")
    assert result.returncode == 0, result.stdout + result.stderr
    report = json.loads(result.stdout)
    assert report["carried"] == admitted("binary-full", "binary") and report["junk"] == []

    # Checked as the minimal binary, which is what a binary is taken for by default.
    result = verify(frozen_example)
    assert result.returncode == 1
    extra = sorted(set(admitted("binary-full", "binary")) - set(admitted("binary-minimal", "binary")))
    assert json.loads(result.stdout)["refused"] == extra


# ---- the editable install ---------------------------------------------------------------------------


def test_an_editable_install_serves_the_templates_of_the_source_tree(tmp_path):
    tree = tmp_path / "tree"
    shutil.copytree(
        REPO,
        tree,
        ignore=shutil.ignore_patterns(".git", ".venv*", "build", "dist", "__pycache__", ".hypothesis", "*.so"),
    )
    environment = tmp_path / "venv"
    run([sys.executable, "-m", "venv", environment], cwd=tmp_path)
    python = environment / "bin" / "python"
    run([python, "-m", "pip", "install", "--quiet", "--editable", tree], cwd=tmp_path)

    report = run([python, "-m", "kestrix", "skills", "report"], cwd=tmp_path)
    templates = tree / "python" / "kestrix" / "skills" / "templates"
    assert report.stdout.splitlines()[0] == f"Templates: {templates}"
    assert report.stdout.rstrip().endswith("Release check: no problems.")

    # Edits to the templates are seen at once, without reinstalling.
    manifest = json.loads((templates / "manifest.json").read_text(encoding="utf-8"))
    for entry in manifest["skills"].values():
        entry["binary"] = True
    (templates / "manifest.json").write_text(json.dumps(manifest), encoding="utf-8")
    report = run([python, "-m", "kestrix", "skills", "report"], cwd=tmp_path)
    (minimal_row,) = [line for line in report.stdout.splitlines() if line.startswith("binary-minimal")]
    assert minimal_row.split(None, 2)[2] == ", ".join(all_skills())
