"""The command line as an installed tool: its script, version, help, and its manners in a pipe."""

import json
import os
import re
import subprocess
from importlib import metadata

import pytest
from helpers.clirun import SCRIPT, command, environment, kestrix
from helpers.manifests import write_templates


@pytest.mark.parametrize("script", [False, True], ids=["python -m kestrix", "kestrix script"])
def test_version_comes_from_the_installed_distribution(tmp_path, script):
    result = kestrix("--version", cwd=tmp_path, script=script)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"kestrix {metadata.version('kestrix-native')}\n"


def test_the_console_script_is_installed_beside_the_interpreter():
    (entry_point,) = [ep for ep in metadata.entry_points(group="console_scripts") if ep.name == "kestrix"]
    assert entry_point.value == "kestrix.cli:main"
    assert SCRIPT.is_file()


@pytest.mark.parametrize(
    "args", [[], ["skills"], ["skills", "report"], ["systems", "list"], ["systems", "sync"]]
)
def test_help_lists_the_exit_statuses(tmp_path, args):
    result = kestrix(*args, "--help", cwd=tmp_path)
    assert result.returncode == 0
    statuses = re.findall(r"^  (\d+) ", result.stdout, re.MULTILINE)
    assert statuses == ["0", "1", "2", "3", "141"]


def test_the_sync_help_example_is_a_file_sync_accepts(tmp_path):
    help_text = kestrix("systems", "sync", "--help", cwd=tmp_path).stdout
    example = help_text[help_text.index("example (delivered.json):") :]
    example = example[example.index("[") : example.index("]\n") + 1]
    synced = kestrix("systems", "--config-dir", "conf", "sync", "-", input=example, cwd=tmp_path)
    assert synced.returncode == 0, synced.stderr
    stored = json.loads((tmp_path / "conf" / "systems.json").read_text(encoding="utf-8"))
    assert stored == [{**record, "source": "ops_sync"} for record in json.loads(example)]


def test_the_help_of_the_templates_shows_a_manifest_the_module_accepts(tmp_path):
    help_text = kestrix("skills", "report", "--help", cwd=tmp_path).stdout
    start = help_text.index("\n  {")
    example = help_text[start : help_text.index("\n  }\n", start) + 4]
    root = tmp_path / "tpl"
    (root / "incident-triage" / "data").mkdir(parents=True)
    (root / "incident-triage" / "SKILL.md").write_text("# triage", encoding="utf-8")
    (root / "incident-triage" / "data" / "VERSION.json").write_text("{}", encoding="utf-8")
    (root / "manifest.json").write_text(example, encoding="utf-8")
    result = kestrix("skills", "report", "--templates", root, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.fixture
def long_store(tmp_path):
    """A registry whose listing is far longer than a pipe holds."""
    records = [
        {"alias": f"system-{number:05}", "system_key": f"key-{number}", "url": f"https://host-{number}.example"}
        for number in range(20_000)
    ]
    (tmp_path / "conf").mkdir()
    (tmp_path / "conf" / "systems.json").write_text(json.dumps(records), encoding="utf-8")
    return tmp_path / "conf"


@pytest.mark.parametrize(
    ("script", "output"),
    [(True, []), (False, ["--json"])],
    ids=["kestrix script, table", "python -m kestrix, JSON"],
)
def test_a_reader_that_stops_early_ends_the_output_quietly(tmp_path, long_store, script, output):
    # The shell's "kestrix systems list | head -n 1".
    writer = subprocess.Popen(
        [*command(script), "systems", "--config-dir", str(long_store), "list", *output],
        cwd=tmp_path,
        env=environment(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    head = subprocess.Popen(["head", "-n", "1"], stdin=writer.stdout, stdout=subprocess.PIPE)
    writer.stdout.close()  # head holds the only reading end
    first_line, _ = head.communicate(timeout=60)
    _, stderr = writer.communicate(timeout=60)
    assert (writer.returncode, stderr.decode()) == (141, "")
    assert first_line.decode().split()[0] == ("{" if output else "ALIAS")



@pytest.mark.parametrize(
    "args",
    [["systems", "--config-dir", "conf", "get", "ops"], ["skills", "report", "--json", "--templates", "tpl"]],
    ids=["one record", "report"],
)
def test_output_into_a_pipe_closed_from_the_start_ends_quietly(tmp_path, args):
    write_templates(tmp_path / "tpl", {"alpha": (True, True, True, True)})
    # A short output sits in the buffer until the last flush, which is where the pipe fails.
    reading_end, writing_end = os.pipe()
    os.close(reading_end)
    try:
        result = subprocess.run(
            [*command(), *args], cwd=tmp_path, env=environment(), stdout=writing_end, stderr=subprocess.PIPE
        )
    finally:
        os.close(writing_end)
    assert (result.returncode, result.stderr) == (141, b"")


# What the common commands must not load at start-up: the archive readers and the report types of
# the release check, the distribution's metadata (for --version only), the traceback printer.
HEAVY_MODULES = {"kestrix.skills.release", "tarfile", "zipfile", "dataclasses", "importlib.metadata", "traceback"}


@pytest.mark.parametrize(
    "args", [["systems", "--config-dir", "conf", "list"], ["skills", "report"]], ids=["systems list", "skills report"]
)
def test_the_common_commands_start_without_the_release_machinery(tmp_path, args):
    result = subprocess.run(
        [*command(), *args],
        cwd=tmp_path,
        env={**environment(), "PYTHONPROFILEIMPORTTIME": "1"},
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    imported = {line.rsplit("|", 1)[1].strip() for line in result.stderr.splitlines() if line.startswith("import time:")}
    assert "kestrix.skills.packaging" in imported  # the lines were read as meant
    assert imported & HEAVY_MODULES == set()
