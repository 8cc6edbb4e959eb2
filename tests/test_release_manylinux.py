"""The release command's build (scripts/make_release.py, what ./dev release runs) end to end, for
the interpreter running the tests: the sdist and a wheel repaired to a manylinux tag, each
checked, with the metadata a package index shows. The suite runs on every supported interpreter,
so each of them builds and checks its own wheel here. One build of the modules (about half a
minute); left out of the sanitizer run."""

import email
import email.message
import importlib.util
import re
import subprocess
import sys
import tomllib
import venv
import zipfile
from pathlib import Path

import pytest

pytestmark = pytest.mark.release_e2e

REPO = Path(__file__).resolve().parents[1]
SCRIPT = REPO / "scripts" / "make_release.py"
TIMEOUT = 900
RUNNING = f"{sys.version_info.major}.{sys.version_info.minor}"
ABI_TAG = f"cp{sys.version_info.major}{sys.version_info.minor}"


def load_script():
    spec = importlib.util.spec_from_file_location("kx_make_release", SCRIPT)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


make_release = load_script()


def supported_versions() -> list[str]:
    """The versions the test command builds and tests on (scripts/lib.sh)."""
    text = (REPO / "scripts" / "lib.sh").read_text(encoding="utf-8")
    (versions,) = re.findall(r"^SUPPORTED_PYTHONS=\(([^)]*)\)", text, flags=re.MULTILINE)
    return versions.split()


@pytest.fixture(scope="session")
def release(tmp_path_factory):
    """The release for this interpreter: `--dist` holds what ships, `--work` what was built on
    the way (the wheel before its repair)."""
    root = tmp_path_factory.mktemp("release")
    dist, work = root / "dist", root / "work"
    dist.mkdir()
    stale = dist / "kestrix_native-0.0.1-cp312-cp312-linux_x86_64.whl"
    stale.write_bytes(b"an earlier release")
    unrelated = dist / "NOTES.txt"
    unrelated.write_text("kept", encoding="utf-8")
    result = subprocess.run(
        [sys.executable, SCRIPT, "--python", sys.executable, "--dist", dist, "--work", work],
        cwd=root,
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=TIMEOUT,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return {"dist": dist, "work": work, "output": result.stdout}


def test_the_release_is_the_sdist_and_one_manylinux_wheel_for_this_interpreter(release):
    shipped = sorted(path.name for path in release["dist"].glob("kestrix_native-*"))
    assert len(shipped) == 2, shipped
    sdist, wheel = sorted(shipped, key=lambda name: name.endswith(".whl"))
    assert sdist == "kestrix_native-0.1.0.tar.gz"
    name, version, python_tag, abi_tag, platforms = wheel.removesuffix(".whl").split("-")
    assert (name, version, python_tag, abi_tag) == ("kestrix_native", "0.1.0", ABI_TAG, ABI_TAG)
    assert all(re.fullmatch(r"manylinux_\d+_\d+_x86_64|manylinux\d+_x86_64", tag) for tag in platforms.split(".")), wheel
    # Files of an earlier release go; anything else in the directory stays.
    assert (release["dist"] / "NOTES.txt").read_text(encoding="utf-8") == "kept"


def test_auditwheel_show_accepts_the_repaired_wheel_and_refuses_the_one_before_repair(release):
    (repaired,) = release["dist"].glob("*.whl")
    assert make_release.manylinux_tag(repaired) in repaired.name
    (unrepaired,) = release["work"].glob("wheel-0/*.whl")
    assert unrepaired.name.endswith("-linux_x86_64.whl")
    with pytest.raises(make_release.ReleaseError, match="is not tagged manylinux"):
        make_release.manylinux_tag(unrepaired)


def test_the_repaired_wheel_keeps_every_file_of_the_built_one(release):
    """The repair retags and may rewrite the modules' dynamic sections; it must not add, drop or
    change anything else (it writes directory entries the built wheel has not: they hold nothing)."""
    (repaired,) = release["dist"].glob("*.whl")
    (unrepaired,) = release["work"].glob("wheel-0/*.whl")

    def contents(wheel):
        with zipfile.ZipFile(wheel) as archive:
            return {
                info.filename: archive.read(info)
                for info in archive.infolist()
                if not info.is_dir() and ".dist-info/" not in info.filename and not info.filename.endswith(".so")
            }

    def modules(wheel):
        with zipfile.ZipFile(wheel) as archive:
            return sorted(name for name in archive.namelist() if name.endswith(".so"))

    assert contents(repaired) == contents(unrepaired)
    assert modules(repaired) == modules(unrepaired)
    assert len(modules(repaired)) == 2


def wheel_metadata(wheel: Path) -> email.message.Message:
    with zipfile.ZipFile(wheel) as archive:
        (name,) = [name for name in archive.namelist() if name.endswith(".dist-info/METADATA")]
        return email.message_from_bytes(archive.read(name))


def test_the_metadata_names_what_an_index_page_shows(release):
    (wheel,) = release["dist"].glob("*.whl")
    metadata = wheel_metadata(wheel)
    classifiers = set(metadata.get_all("Classifier"))
    versions = supported_versions()
    assert RUNNING in versions
    assert {f"Programming Language :: Python :: {version}" for version in versions} <= classifiers
    assert not {
        classifier
        for classifier in classifiers
        if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", classifier)
        and classifier.rsplit(" ", 1)[1] not in versions
    }, "a classifier names a version the test command does not test"
    assert {
        "Programming Language :: C++",
        "Programming Language :: Python :: Implementation :: CPython",
        "Operating System :: POSIX :: Linux",
        "Typing :: Typed",
    } <= classifiers
    assert metadata["Requires-Python"] == f">={versions[0]}"
    assert metadata["Keywords"] and metadata["Author"]
    with zipfile.ZipFile(wheel) as archive:
        assert "kestrix/py.typed" in archive.namelist()


def test_requires_python_is_the_oldest_supported_version():
    project = tomllib.loads((REPO / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    assert project["requires-python"] == f">={supported_versions()[0]}"


def test_the_installed_repaired_wheel_runs(release, tmp_path):
    (wheel,) = release["dist"].glob("*.whl")
    environment = tmp_path / "venv"
    venv.create(environment, with_pip=True)
    python = environment / "bin" / "python"

    def run(*command, status=0):
        result = subprocess.run(
            [str(python), *map(str, command)], cwd=tmp_path, capture_output=True, text=True, timeout=TIMEOUT
        )
        assert result.returncode == status, result.stdout + result.stderr
        return result.stdout + result.stderr

    run("-m", "pip", "install", "--quiet", "--no-deps", "--disable-pip-version-check", wheel)
    # The installed manifest is the wheel's narrowed copy: it passes its own release check, and the
    # report gives no verdict by it but names the way to a real reference.
    checked = run("-c", "from kestrix.skills import packaging; print(packaging.validate_release_manifest())")
    assert checked.strip() == "[]"
    assert "--templates" in run("-m", "kestrix", "skills", "report", status=2)
    listed = run("-m", "kestrix", "systems", "--config-dir", tmp_path / "config", "list")
    assert listed.splitlines()[0].split() == ["ALIAS", "SOURCE", "SYSTEM", "KEY", "URL"]


def test_a_failing_step_stops_the_release_with_its_output(tmp_path):
    broken = tmp_path / "python"
    broken.write_text("#!/bin/sh\necho 'no build module here' >&2\nexit 3\n", encoding="utf-8")
    broken.chmod(0o755)
    dist = tmp_path / "dist"
    result = subprocess.run(
        [sys.executable, SCRIPT, "--python", broken, "--dist", dist, "--work", tmp_path / "work"],
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
    )
    assert result.returncode == 1
    assert result.stderr.startswith(f"error: {broken} failed (exit status 3):")
    assert "no build module here" in result.stderr
    assert not list(dist.glob("kestrix_native-*"))
