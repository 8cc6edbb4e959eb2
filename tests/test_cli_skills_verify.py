"""``python -m kestrix skills verify ARTIFACT``: its report, its JSON and its exit statuses."""

import json
import subprocess
import sys
import tarfile
import textwrap
import zipfile
from pathlib import Path

import pytest
from helpers.archives import encrypted_wheel, unknown_method_wheel
from helpers.clirun import environment, error_line, kestrix
from helpers.manifests import narrow

MANIFEST = {
    "default": {"wheel": False},
    "skills": {
        "alpha": {"tier": "core", "reason": "always", "wheel": True, "source": True},
        "beta": {"tier": "core", "reason": "internal only", "wheel": False, "source": True},
    },
}


def run_verify(*args, cwd):
    return kestrix("skills", "verify", *args, cwd=cwd)


@pytest.fixture
def reference(tmp_path):
    root = tmp_path / "reference"
    for name in MANIFEST["skills"]:
        (root / name / "data").mkdir(parents=True)
        (root / name / "SKILL.md").write_text("# skill", encoding="utf-8")
        (root / name / "data" / "VERSION.json").write_text("{}", encoding="utf-8")
    (root / "manifest.json").write_text(json.dumps(MANIFEST), encoding="utf-8")
    return root


def wheel_carrying(tmp_path, skills, name="kestrix_native-1.0-py3-none-any.whl"):
    manifest = {**MANIFEST, "skills": {skill: MANIFEST["skills"][skill] for skill in skills}}
    path = tmp_path / name
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("kestrix/skills/templates/manifest.json", json.dumps(manifest))
        for skill in skills:
            archive.writestr(f"kestrix/skills/templates/{skill}/SKILL.md", "# skill")
            archive.writestr(f"kestrix/skills/templates/{skill}/data/VERSION.json", "{}")
    return path


def test_a_matching_wheel_exits_0_with_its_report(tmp_path, reference):
    wheel = wheel_carrying(tmp_path, ["alpha"])
    result = run_verify(wheel, "--templates", reference, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"Artifact: {wheel} (wheel)"
    assert f"Checked against: profile python-release, artifact wheel, manifest of {reference}" in lines
    assert "Carried skills: alpha" in lines
    assert "Missing (admitted, not carried): -" in lines
    assert lines[-1] == "Result: matches the manifest."
    assert result.stderr == ""


def test_a_wheel_carrying_a_refused_skill_exits_1(tmp_path, reference):
    result = run_verify(wheel_carrying(tmp_path, ["alpha", "beta"]), "--templates", reference, cwd=tmp_path)
    assert result.returncode == 1
    assert "Refused (carried, not admitted): beta" in result.stdout.splitlines()
    assert result.stdout.splitlines()[-1] == "Result: does not match the manifest."


def test_json_report(tmp_path, reference):
    wheel = wheel_carrying(tmp_path, ["beta"])
    result = run_verify(wheel, "--templates", reference, "--artifact", "sdist", "--json", cwd=tmp_path)
    assert result.returncode == 1
    report = json.loads(result.stdout)
    assert (report["kind"], report["profile"], report["artifact"]) == ("wheel", "python-release", "sdist")
    assert (report["missing"], report["refused"], report["ok"]) == (["alpha"], [], False)


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (["absent.whl"], "error: no such file or directory: absent.whl"),
        (["broken.whl"], "error: cannot read the wheel broken.whl"),
        (["good.whl", "--profile", "binary-full"], "error: profile 'binary-full' 不支持产物类型 'wheel'"),
        (["tree"], "error: a directory can be any artifact"),
        (["good.whl", "--templates", "nowhere"], "error: 未找到 Skill 发版清单: "),
    ],
)
def test_unreadable_artifacts_and_impossible_targets_exit_2(tmp_path, reference, arguments, message):
    (tmp_path / "broken.whl").write_bytes(b"not a zip")
    (tmp_path / "tree").mkdir()
    wheel_carrying(tmp_path, ["alpha"], name="good.whl")
    if "--templates" not in arguments:
        arguments = [*arguments, "--templates", reference]
    result = run_verify(*arguments, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.startswith(message)


# ---- the reference -----------------------------------------------------------------------------------


@pytest.mark.parametrize("where", ["built-in", "--templates"])
def test_a_narrowed_reference_is_refused_with_one_line_naming_templates(tmp_path, reference, where):
    narrow(reference, artifact="wheel")
    wheel = wheel_carrying(tmp_path, ["alpha"])
    if where == "built-in":
        result = kestrix("skills", "verify", wheel, cwd=tmp_path,
                         env=environment(KESTRIX_BUILTIN_TEMPLATES_DIR=str(reference)))
    else:
        result = run_verify(wheel, "--templates", reference, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == ""
    line = error_line(result)
    assert line.startswith(f"error: {reference / 'manifest.json'} was narrowed by a release build to the skills of its wheel")
    assert "--templates DIR" in line


def test_the_reference_flags_are_warned_about_and_strict_fails_on_them(tmp_path, reference):
    manifest = json.loads((reference / "manifest.json").read_text(encoding="utf-8"))
    manifest["skills"]["beta"]["wheel"] = "false"
    (reference / "manifest.json").write_text(json.dumps(manifest), encoding="utf-8")
    wheel = wheel_carrying(tmp_path, ["alpha", "beta"])

    lenient = run_verify(wheel, "--templates", reference, cwd=tmp_path)
    # "false" is a non-empty string: the module admits beta, and the report matches.
    assert lenient.returncode == 0, lenient.stdout + lenient.stderr
    assert lenient.stderr.splitlines() == [
        f'warning: {reference / "manifest.json"}: skill "beta", flag "wheel": "false" is not a JSON boolean '
        "(read by truthiness, it admits)"
    ]
    strict = run_verify(wheel, "--templates", reference, "--strict", "--json", cwd=tmp_path)
    assert strict.returncode == 1
    assert json.loads(strict.stdout)["warnings"] == [lenient.stderr.split(": ", 2)[2].rstrip("\n")]


# ---- archives ----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda tmp: encrypted_wheel(tmp / "locked.whl"), "error: cannot read the wheel locked.whl: the member kestrix/extra.txt is encrypted"),
        (lambda tmp: unknown_method_wheel(tmp / "odd.whl"), "error: cannot read the wheel odd.whl: the member kestrix/skills/templates/manifest.json uses compression method 99"),
    ],
)
def test_archives_that_cannot_be_read_exit_2_with_one_line(tmp_path, reference, make, message):
    make(tmp_path)
    name = message.split(" the wheel ")[1].split(":")[0]
    result = run_verify(name, "--templates", reference, cwd=tmp_path)
    assert result.returncode == 2
    assert error_line(result).startswith(message)


def test_an_sdist_packed_with_tar_dash_c_dot_is_judged(tmp_path, reference):
    top = tmp_path / "tree" / "kestrix_native-1.0" / "python" / "kestrix" / "skills" / "templates"
    top.mkdir(parents=True)
    for name in ("alpha", "beta"):
        (top / name / "data").mkdir(parents=True)
        (top / name / "SKILL.md").write_text("# skill", encoding="utf-8")
        (top / name / "data" / "VERSION.json").write_text("{}", encoding="utf-8")
    (top / "manifest.json").write_text(json.dumps(MANIFEST), encoding="utf-8")
    subprocess.run(["tar", "-czf", tmp_path / "kestrix_native-1.0.tar.gz", "-C", tmp_path / "tree", "."], check=True)
    with tarfile.open(tmp_path / "kestrix_native-1.0.tar.gz") as archive:
        assert archive.getnames()[0] == "."
    result = run_verify("kestrix_native-1.0.tar.gz", "--templates", reference, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Carried skills: alpha, beta" in result.stdout.splitlines()


@pytest.mark.parametrize(("given", "accepted"), [("1048576", True), ("1M", True), ("2KiB", True), ("ten", False), ("1X", False)])
def test_the_size_limit_takes_bytes_with_a_unit(tmp_path, reference, given, accepted):
    result = run_verify(wheel_carrying(tmp_path, ["alpha"]), "--templates", reference, "--max-size", given, cwd=tmp_path)
    assert result.returncode == (0 if accepted else 2), result.stderr


# A small wheel whose one skill holds a member of 1 GiB: the check reads it through in bounded
# chunks and keeps none of it. The verify runs in a fresh interpreter that reports its peak
# memory and the most its scratch directory ever held.
MEASURED_VERIFY = textwrap.dedent(
    """
    import json, sys, tempfile
    from pathlib import Path
    from kestrix.cli import main

    largest = 0
    class Measured(tempfile.TemporaryDirectory):
        def cleanup(self):
            global largest
            used = sum(path.stat().st_size for path in Path(self.name).rglob("*") if path.is_file())
            largest = max(largest, used)
            super().cleanup()
    tempfile.TemporaryDirectory = Measured
    status = main(sys.argv[1:])
    sys.stdout.flush()
    # The high-water mark of this process's own memory: getrusage's maxrss would also count the
    # test process it was forked from, which the kernel carries across exec.
    status_lines = Path("/proc/self/status").read_text().splitlines()
    peak = int(next(line for line in status_lines if line.startswith("VmHWM:")).split()[1]) * 1024
    print(json.dumps({"status": status, "peak": peak, "scratch": largest}), file=sys.stderr)
    """
)


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="reads the memory high-water mark from /proc")
def test_a_small_wheel_holding_a_huge_member_is_refused_or_read_in_bounded_memory(tmp_path, reference):
    wheel = tmp_path / "kestrix_native-1.0-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
        archive.writestr("kestrix/skills/templates/manifest.json", json.dumps({**MANIFEST, "skills": {"alpha": MANIFEST["skills"]["alpha"]}}))
        archive.writestr("kestrix/skills/templates/alpha/SKILL.md", "# skill")
        archive.writestr("kestrix/skills/templates/alpha/data/VERSION.json", "{}")
        with archive.open("kestrix/skills/templates/alpha/data/huge.bin", "w") as member:
            zeros = bytes(1 << 20)
            for _ in range(1024):
                member.write(zeros)
    assert wheel.stat().st_size < 8 << 20

    refused = run_verify(wheel, "--templates", reference, cwd=tmp_path)
    assert refused.returncode == 2
    line = error_line(refused)
    assert "holds more than 536870912 bytes unpacked" in line and "--max-size" in line

    result = subprocess.run(
        [sys.executable, "-c", MEASURED_VERIFY, "skills", "verify", wheel, "--templates", reference, "--max-size", "2G"],
        cwd=tmp_path, env=environment(), capture_output=True, text=True, timeout=300,
    )
    measured = json.loads(result.stderr.splitlines()[-1])
    assert measured["status"] == 0, result.stdout + result.stderr
    # Far below the member itself: the reading holds a few chunks, and a sanitizer's quarantine of
    # freed chunks still stays well under half the member.
    assert measured["peak"] < (1 << 30) // 2, measured
    assert measured["scratch"] < 1 << 20
