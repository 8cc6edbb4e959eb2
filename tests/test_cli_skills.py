"""``python -m kestrix skills ...``: the release report and the data-file listing, run as a user would."""

import json
import os

import pytest
from helpers.clirun import environment, error_line, kestrix
from helpers.manifests import narrow, write_templates

from kestrix.skills import packaging, release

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


# An installation from a release wheel or sdist carries a narrowed manifest, which the report
# refuses; the tests that need the built-in templates to be the full ones say so.
BUILTIN_NARROWED = release.narrowing_of(packaging.get_builtin_templates_dir()) is not None
needs_full_builtin = pytest.mark.skipif(
    BUILTIN_NARROWED, reason="this installation's templates were narrowed by a release build"
)

# A release of three skills: name -> (source, wheel, binary, binary_full)
RELEASE = {"alpha": (True, True, True, True), "beta": (True, False, False, True), "gamma": (False, False, False, False)}


@pytest.fixture
def full_templates(tmp_path):
    return write_templates(tmp_path / "full", RELEASE)


@needs_full_builtin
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


@needs_full_builtin
def test_datas_of_the_builtin_templates(tmp_path):
    result = run_kestrix("datas", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    pairs = [line.split() for line in result.stdout.splitlines()[1:]]
    assert pairs and all(len(pair) == 2 for pair in pairs)
    assert pairs[-1][1] == "kestrix/skills/templates"
    assert all(destination.startswith("kestrix/skills/templates") for _, destination in pairs)
    assert all(os.path.isfile(source) for source, _ in pairs)


def test_report_as_json_matches_the_table(tmp_path, full_templates):
    table = run_kestrix("report", "--templates", full_templates, cwd=tmp_path)
    shown = run_kestrix("report", "--json", "--templates", full_templates, cwd=tmp_path)
    assert shown.returncode == 0, shown.stderr
    report = json.loads(shown.stdout)
    assert set(report) == {"templates", "admission", "problems", "warnings"}
    assert (report["problems"], report["warnings"]) == ([], [])
    assert table.stdout.splitlines()[0] == "Templates: " + report["templates"]
    rows = [
        [row["profile"], row["artifact"] or "(any)", *(", ".join(row["skills"]) or "-").split()]
        for row in report["admission"]
    ]
    assert rows == _rows(table.stdout)
    assert report["admission"][0] == {"profile": "dev", "artifact": None, "skills": sorted(RELEASE)}
    by_release = {(row["profile"], row["artifact"]): row["skills"] for row in report["admission"]}
    assert by_release[("binary-full", "binary")] == ["alpha", "beta"]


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


@needs_full_builtin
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


# ---- a manifest narrowed by a release build ------------------------------------------------------------


@pytest.mark.parametrize("where", ["built-in", "--templates"])
def test_report_refuses_a_narrowed_manifest_with_one_line_naming_templates(tmp_path, full_templates, where):
    narrow(full_templates, artifact="wheel")
    if where == "built-in":
        result = kestrix("skills", "report", cwd=tmp_path, env=environment(KESTRIX_BUILTIN_TEMPLATES_DIR=str(full_templates)))
    else:
        result = run_kestrix("report", "--templates", full_templates, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == ""
    line = error_line(result)
    assert line.startswith(f"error: {full_templates / 'manifest.json'} was narrowed by a release build")
    assert line.endswith("name the manifest of the release's source tree with --templates DIR (python/kestrix/skills/templates in its checkout)")


@pytest.mark.parametrize(
    ("profile", "complete_for", "warned"),
    [
        ("binary-full", [("binary-minimal", "binary")], True),
        ("binary-minimal", [("binary-minimal", "binary")], False),
        (None, [], True),
    ],
)
def test_datas_from_a_narrowed_copy_warn_when_it_lacks_admitted_skills(tmp_path, full_templates, profile, complete_for, warned):
    narrow(full_templates, complete_for=complete_for)
    chosen = ["--profile", profile] if profile else []
    result = run_kestrix("datas", "--templates", full_templates, *chosen, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    if warned:
        assert error_line(result).startswith(f"warning: {full_templates} is a release copy narrowed to the skills of its wheel")
        assert f"lacks skills that {profile or 'binary-minimal'} admits to the binary" in result.stderr
    else:
        assert result.stderr == ""
    assert result.stdout.splitlines()[1:]


def test_report_warns_about_flags_that_are_not_json_booleans_and_strict_fails(tmp_path, full_templates):
    manifest = json.loads((full_templates / "manifest.json").read_text(encoding="utf-8"))
    manifest["default"]["binary"] = 0
    manifest["skills"]["gamma"]["wheel"] = "no"
    (full_templates / "manifest.json").write_text(json.dumps(manifest), encoding="utf-8")
    lenient = run_kestrix("report", "--templates", full_templates, cwd=tmp_path)
    assert lenient.returncode == 0, lenient.stderr
    where = full_templates / "manifest.json"
    assert lenient.stderr.splitlines() == [
        f'warning: {where}: "default", flag "binary": 0 is not a JSON boolean (read by truthiness, it refuses)',
        f'warning: {where}: skill "gamma", flag "wheel": "no" is not a JSON boolean (read by truthiness, it admits)',
    ]
    # The module admits gamma to the wheel by truthiness; the report shows what the module does.
    (wheel_row,) = [row for row in _rows(lenient.stdout) if row[:2] == ["python-release", "wheel"]]
    assert wheel_row[2:] == ["alpha,", "gamma"]
    strict = run_kestrix("report", "--templates", full_templates, "--strict", "--json", cwd=tmp_path)
    assert strict.returncode == 1
    assert len(json.loads(strict.stdout)["warnings"]) == 2
