"""``python -m kestrix skills ...``: the release report and the data-file listing, run as a user would."""

import json
import os

import pytest
from clirun import kestrix

PROFILES = ["dev", "internal", "python-release", "binary-minimal", "binary-full"]


def run_kestrix(*args, cwd):
    return kestrix("skills", *args, cwd=cwd)


def _rows(stdout):
    """The table rows of the report: first column profile, second artifact."""
    return [line.split() for line in stdout.splitlines() if line.split()[:1] and line.split()[0] in PROFILES]


@pytest.fixture
def broken_templates(tmp_path):
    root = tmp_path / "templates"
    (root / "alpha").mkdir(parents=True)
    (root / "stray").mkdir()
    (root / "alpha" / "SKILL.md").write_text("# alpha", encoding="utf-8")
    manifest = {
        "skills": {
            "alpha": {"tier": "core", "reason": " ", "wheel": True},
            "ghost": {"tier": "core", "reason": "gone"},
        }
    }
    (root / "manifest.json").write_text(json.dumps(manifest), encoding="utf-8")
    return root


def test_report_on_the_builtin_templates_passes(tmp_path):
    result = run_kestrix("report", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert [row[0] for row in _rows(result.stdout)] == PROFILES[:2] + [
        "python-release",
        "python-release",
        "binary-minimal",
        "binary-full",
    ]
    assert result.stdout.rstrip().endswith("Release check: no problems.")
    assert result.stderr == ""


def test_report_on_a_broken_tree_lists_the_problems(tmp_path, broken_templates):
    result = run_kestrix("report", "--templates", str(broken_templates), cwd=tmp_path)
    assert result.returncode == 1
    assert "Release check: 4 problem(s):" in result.stdout
    problems = [line[4:] for line in result.stdout.splitlines() if line.startswith("  - ")]
    assert problems == [
        "模板目录未在 manifest 声明: stray",
        "manifest 声明了不存在的模板目录: ghost",
        "alpha: reason 不能为空",
        "alpha: 发版准入 Skill 必须包含 data/VERSION.json",
    ]


def test_report_without_a_manifest_fails_with_the_manifest_error(tmp_path):
    (tmp_path / "empty").mkdir()
    result = run_kestrix("report", "--templates", str(tmp_path / "empty"), cwd=tmp_path)
    assert result.returncode == 2
    assert result.stderr.strip() == "error: 未找到 Skill 发版清单: " + str(tmp_path / "empty" / "manifest.json")


def test_datas_lists_source_and_destination_pairs(tmp_path, broken_templates):
    result = run_kestrix("datas", "--templates", str(broken_templates), "--profile", "dev", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].split() == ["SOURCE", "FILE", "DESTINATION", "DIRECTORY"]
    assert [line.split() for line in lines[1:]] == [
        [str(broken_templates / "alpha" / "SKILL.md"), "kestrix/skills/templates/alpha"],
        [str(broken_templates / "manifest.json"), "kestrix/skills/templates"],
    ]


def test_datas_of_the_builtin_templates(tmp_path):
    result = run_kestrix("datas", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    pairs = [line.split() for line in result.stdout.splitlines()[1:]]
    assert pairs and all(len(pair) == 2 for pair in pairs)
    assert pairs[-1][1] == "kestrix/skills/templates"
    assert all(destination.startswith("kestrix/skills/templates") for _, destination in pairs)
    assert all(os.path.isfile(source) for source, _ in pairs)


def test_report_as_json_matches_the_table(tmp_path):
    table = run_kestrix("report", cwd=tmp_path)
    shown = run_kestrix("report", "--json", cwd=tmp_path)
    assert shown.returncode == 0, shown.stderr
    report = json.loads(shown.stdout)
    assert set(report) == {"templates", "admission", "problems"}
    assert report["problems"] == []
    assert table.stdout.splitlines()[0] == "Templates: " + report["templates"]
    rows = [
        [row["profile"], row["artifact"] or "(any)", *(", ".join(row["skills"]) or "-").split()]
        for row in report["admission"]
    ]
    assert rows == _rows(table.stdout)
    assert report["admission"][0] == {
        "profile": "dev",
        "artifact": None,
        "skills": ["fleet-audit", "incident-triage", "log-digest", "ops-playbook-internal", "release-notes"],
    }


def test_report_as_json_on_a_broken_tree_keeps_the_failing_status(tmp_path, broken_templates):
    result = run_kestrix("report", "--json", "--templates", str(broken_templates), cwd=tmp_path)
    assert result.returncode == 1
    report = json.loads(result.stdout)
    assert report["templates"] == str(broken_templates)
    assert report["problems"] == [
        "模板目录未在 manifest 声明: stray",
        "manifest 声明了不存在的模板目录: ghost",
        "alpha: reason 不能为空",
        "alpha: 发版准入 Skill 必须包含 data/VERSION.json",
    ]
    by_release = {(row["profile"], row["artifact"]): row["skills"] for row in report["admission"]}
    assert by_release[("dev", None)] == ["alpha", "stray"]
    assert by_release[("python-release", "wheel")] == ["alpha"]
    assert by_release[("python-release", "sdist")] == []


@pytest.mark.parametrize("profile", [None, "dev", "binary-full"])
def test_datas_as_json_are_the_modules_pairs(tmp_path, profile):
    from kestrix.skills import packaging

    chosen = ["--profile", profile] if profile else []
    result = run_kestrix("datas", "--json", *chosen, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    shown = json.loads(result.stdout)
    assert shown["profile"] == (profile or "binary-minimal")
    assert shown["templates"] == str(packaging.get_builtin_templates_dir())
    pairs = [(pair["source"], pair["destination"]) for pair in shown["datas"]]
    assert pairs == packaging.collect_skill_datas(profile=profile)
    assert all(set(pair) == {"source", "destination"} for pair in shown["datas"])


def test_datas_of_an_unrestricted_profile_do_not_need_a_valid_manifest(tmp_path, broken_templates):
    (broken_templates / "manifest.json").write_text("[]", encoding="utf-8")
    result = run_kestrix("datas", "--profile", "internal", "--templates", str(broken_templates), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert len(result.stdout.splitlines()) == 3
