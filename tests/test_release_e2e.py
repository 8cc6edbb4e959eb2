"""The release road end to end: the sdist and the wheel built as a release engineer builds them,
a one-file PyInstaller binary of the example program, and an editable install.

Every expectation comes from the repository's release manifest through the installed packaging
module, so a manifest change that the artifacts do not follow fails here. These tests build real
artifacts (about a minute in all) and are left out of the sanitizer run.

Run from an unpacked release sdist, the source manifest is itself a narrowed copy: the tests that
need the full release manifest (every refused skill, a verdict against the source) skip there, as
do those that need the build tools or PyInstaller when these are not installed.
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

from kestrix.skills import packaging, release

pytestmark = pytest.mark.release_e2e

REPO = Path(__file__).resolve().parents[1]
SOURCE_TEMPLATES = REPO / "python" / "kestrix" / "skills" / "templates"
TIMEOUT = 900

needs_source_manifest = pytest.mark.skipif(
    release.narrowing_of(SOURCE_TEMPLATES) is not None,
    reason="this source tree is a release sdist: its manifest was narrowed and names no refused skill",
)
needs_development_install = pytest.mark.skipif(
    release.narrowing_of(packaging.get_builtin_templates_dir()) is not None,
    reason="the installed package is a release build: its templates were narrowed",
)


def need_module(name: str) -> None:
    """Skip unless ``name`` can be imported: the build front end and PyInstaller are tools of the
    release road, not requirements of the package's tests."""
    pytest.importorskip(name, reason=f"{name} is not installed")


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


def expected_template_files(skills, marked=False) -> set[str]:
    """The packable files of ``skills`` in the source tree, and the manifest (with the marker of a
    narrowed manifest when ``marked``)."""
    files = {"manifest.json", release.NARROWED_MARKER} if marked else {"manifest.json"}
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
    need_module("build")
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
    assert set(templates) == expected_template_files(skills, marked=True)
    manifest = json.loads(templates["manifest.json"])
    assert sorted(manifest["skills"]) == sorted(skills)
    marker = json.loads(templates[release.NARROWED_MARKER])
    assert (marker["profile"], marker["artifact"]) == ("python-release", artifact)
    assert ["python-release", artifact] in marker["complete_for"]


@needs_source_manifest
@pytest.mark.parametrize("artifact", ["sdist", "wheel"])
def test_the_release_artifact_verifies_against_the_source_manifest(release_dist, artifact):
    result = verify(release_dist[artifact])
    assert result.returncode == 0, result.stdout + result.stderr
    assert json.loads(result.stdout)["carried"] == sorted(admitted("python-release", artifact))


def package_file(name: str, artifact: str) -> bool:
    """A file of the installed package, or a test of it: all of the wheel but its metadata, the
    package's own tree and its tests in the sdist (whose README and metadata are developer
    material)."""
    if artifact == "wheel":
        return ".dist-info/" not in name
    return name.split("/", 1)[1].startswith(("python/", "tests/"))


@needs_source_manifest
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


@needs_source_manifest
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


# ---- the frozen binary ----------------------------------------------------------------------------


@pytest.fixture(scope="session")
def frozen_example(tmp_path_factory):
    """The example program built into one executable file by examples/frozen/freeze.py."""
    need_module("PyInstaller")
    work = tmp_path_factory.mktemp("frozen")
    run(
        [sys.executable, REPO / "examples" / "frozen" / "freeze.py",
         "--distpath", work / "dist", "--workpath", work / "build"],
        cwd=work,
    )
    return work / "dist" / "kestrix-example"


@needs_development_install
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


@needs_development_install
@needs_source_manifest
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


@needs_source_manifest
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


# ---- the release gate, run from an installation of the release wheel ------------------------------------
#
# What a release engineer does with the `kestrix` command that users get: the wheel installed in a
# fresh environment, the artifacts built elsewhere, and the checkout's manifest as the reference.


@pytest.fixture(scope="session")
def release_install(release_dist, tmp_path_factory):
    """A fresh environment with the release wheel installed, and its interpreter."""
    environment = tmp_path_factory.mktemp("release-install") / "venv"
    run([sys.executable, "-m", "venv", environment], cwd=environment.parent)
    python = environment / "bin" / "python"
    run([python, "-m", "pip", "install", "--quiet", "--no-deps", release_dist["wheel"]], cwd=environment.parent)
    return python


def kestrix_of(python, *arguments, cwd):
    return run([python, "-m", "kestrix", *arguments], cwd=cwd, check=False)


def installed_templates(python, cwd) -> Path:
    code = "from kestrix.skills import packaging; print(packaging.get_builtin_templates_dir())"
    return Path(run([python, "-c", code], cwd=cwd).stdout.strip())


def assert_refused_for_templates(result):
    assert result.returncode == 2, result.stdout + result.stderr
    assert result.stdout == ""
    (line,) = result.stderr.splitlines()
    assert "was narrowed by a release build to the skills of its wheel under profile python-release" in line
    assert "--templates DIR" in line


def test_the_installed_release_wheel_passes_its_own_release_check_and_reports_nothing_by_it(release_install, tmp_path):
    templates = installed_templates(release_install, tmp_path)
    code = "import sys; from kestrix.skills import packaging; print(packaging.validate_release_manifest(None))"
    assert run([release_install, "-c", code], cwd=tmp_path).stdout.strip() == "[]"
    assert [path.name for path in packaging.list_template_dirs(templates)] == admitted("python-release", "wheel")

    # Its narrowed manifest would show the wheel's skills as every release's policy.
    assert_refused_for_templates(kestrix_of(release_install, "skills", "report", cwd=tmp_path))


@needs_source_manifest
def test_the_release_install_reports_on_the_source_manifest(release_install, tmp_path):
    report = kestrix_of(release_install, "skills", "report", "--templates", SOURCE_TEMPLATES, "--json", cwd=tmp_path)
    assert report.returncode == 0, report.stdout + report.stderr
    rows = {(row["profile"], row["artifact"]): row["skills"] for row in json.loads(report.stdout)["admission"]}
    assert rows[("binary-full", "binary")] == admitted("binary-full", "binary")


@pytest.mark.parametrize("artifact", ["sdist", "wheel"])
def test_the_release_install_verifies_the_release_only_against_the_source_manifest(release_dist, release_install, tmp_path, artifact):
    assert_refused_for_templates(kestrix_of(release_install, "skills", "verify", release_dist[artifact], cwd=tmp_path))
    if release.narrowing_of(SOURCE_TEMPLATES) is not None:
        pytest.skip("this source tree is a release sdist: its manifest was narrowed")
    result = kestrix_of(
        release_install, "skills", "verify", release_dist[artifact], "--templates", SOURCE_TEMPLATES, "--json", cwd=tmp_path
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert json.loads(result.stdout)["carried"] == admitted("python-release", artifact)


@needs_source_manifest
def test_the_installed_package_verifies_as_a_directory_without_its_environments_junk(release_install, tmp_path):
    site = installed_templates(release_install, tmp_path).parents[2]
    assert list(site.rglob("__pycache__")), "the installation compiled nothing; this test would prove little"
    result = kestrix_of(
        release_install, "skills", "verify", site, "--artifact", "wheel", "--templates", SOURCE_TEMPLATES, "--json", cwd=tmp_path
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert json.loads(result.stdout)["junk"] == []


@pytest.fixture(scope="session")
def frozen_from_release_install(release_install, tmp_path_factory):
    """The example program frozen by the README's recipe (binary-full) in the release
    installation, with the same PyInstaller as this environment; the build's warnings too."""
    need_module("PyInstaller")
    from importlib import metadata

    work = tmp_path_factory.mktemp("frozen-release")
    run(
        [release_install, "-m", "pip", "install", "--quiet", f"pyinstaller=={metadata.version('pyinstaller')}"],
        cwd=work,
    )
    built = run(
        [release_install, REPO / "examples" / "frozen" / "freeze.py", "--distpath", work / "dist", "--workpath", work / "build"],
        cwd=work,
    )
    return work / "dist" / "kestrix-example", built.stderr


def test_collecting_a_full_binary_from_the_release_install_warns(release_install, frozen_from_release_install, tmp_path):
    _, build_output = frozen_from_release_install
    assert "NarrowedTemplatesWarning" in build_output
    assert "lacks skills that binary-full admits to the binary" in build_output

    datas = kestrix_of(release_install, "skills", "datas", "--profile", "binary-full", cwd=tmp_path)
    assert datas.returncode == 0, datas.stderr
    (warning,) = datas.stderr.splitlines()
    assert warning.startswith("warning: ") and "lacks skills that binary-full admits to the binary" in warning


def test_a_binary_frozen_in_the_release_install_is_judged_against_the_source_manifest(release_install, frozen_from_release_install, tmp_path):
    binary, _ = frozen_from_release_install
    # By the installation's own narrowed manifest it would match: no verdict.
    assert_refused_for_templates(kestrix_of(release_install, "skills", "verify", binary, "--profile", "binary-full", cwd=tmp_path))
    if release.narrowing_of(SOURCE_TEMPLATES) is not None:
        pytest.skip("this source tree is a release sdist: its manifest was narrowed")
    result = kestrix_of(
        release_install, "skills", "verify", binary, "--profile", "binary-full", "--templates", SOURCE_TEMPLATES, "--json",
        cwd=tmp_path,
    )
    assert result.returncode == 1, result.stdout + result.stderr
    report = json.loads(result.stdout)
    lacking = sorted(set(admitted("binary-full", "binary")) - set(admitted("python-release", "wheel")))
    assert lacking, "the wheel carries every skill of the full binary; this test would prove little"
    assert report["missing"] == lacking
