"""``python -m kestrix skills verify ARTIFACT``: its report, its JSON and its exit statuses."""

import json
import zipfile

import pytest
from clirun import kestrix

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
