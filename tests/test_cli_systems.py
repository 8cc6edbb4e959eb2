"""The registry command of the kestrix front end, run as a user would run it."""

import json
import os
import stat
import subprocess
import sys

import pytest
from helpers.clirun import environment, error_line
from helpers.clirun import kestrix as run_kestrix


def kestrix(config_dir, *args):
    return run_kestrix("systems", "--config-dir", config_dir, *args, cwd=None)


def test_add_sync_list_get_remove(tmp_path):
    delivered = tmp_path / "delivered.json"
    delivered.write_text(json.dumps([{"alias": "staging", "system_key": "stg", "url": "https://stg"}]))

    assert kestrix(tmp_path, "add", "prod", "prod-key", "https://prod").returncode == 0
    assert kestrix(tmp_path, "sync", str(delivered)).returncode == 0
    listing = kestrix(tmp_path, "list")
    assert listing.returncode == 0
    rows = [line.split() for line in listing.stdout.splitlines()]
    assert rows[0] == ["ALIAS", "SOURCE", "SYSTEM", "KEY", "URL"]
    assert [row[:2] for row in rows[1:]] == [
        ["ops", "builtin"], ["velisk", "builtin"], ["prod", "local"], ["staging", "ops_sync"],
    ]
    shown = kestrix(tmp_path, "get", "staging")
    assert json.loads(shown.stdout) == {
        "alias": "staging", "system_key": "stg", "url": "https://stg", "source": "ops_sync",
    }
    assert kestrix(tmp_path, "remove", "prod").returncode == 0
    assert "prod" not in kestrix(tmp_path, "list").stdout


def test_errors_are_one_line_with_a_failing_status(tmp_path):
    unknown = kestrix(tmp_path, "get", "nowhere")
    assert unknown.returncode == 1
    assert unknown.stderr == "error: 系统 'nowhere' 未注册\n"
    protected = kestrix(tmp_path, "remove", "ops")
    assert protected.returncode == 1
    assert protected.stderr == "error: 内置系统 'ops' 不可删除\n"


def test_remove_of_an_alias_that_is_not_stored_writes_nothing(tmp_path):
    absent = kestrix(tmp_path, "remove", "nowhere")
    assert absent.returncode == 1
    assert absent.stderr == f"error: no stored system 'nowhere' in {tmp_path / 'systems.json'}; nothing removed\n"
    assert not (tmp_path / "systems.json").exists()

    assert kestrix(tmp_path, "add", "prod", "prod-key", "https://prod").returncode == 0
    store = tmp_path / "systems.json"
    before = (store.stat().st_ino, store.read_bytes())
    assert kestrix(tmp_path, "remove", "nowhere").returncode == 1
    # The registry's save replaces the file, so an untouched inode means no write.
    assert (store.stat().st_ino, store.read_bytes()) == before


def test_sync_reads_the_delivered_array_from_standard_input(tmp_path):
    delivered = [
        {"alias": "staging", "system_key": "stg", "url": "https://stg", "token_endpoint": "/t", "region": "北"},
        {"alias": "qa", "url": "https://qa"},
    ]
    result = subprocess.run(
        [sys.executable, "-m", "kestrix", "systems", "--config-dir", str(tmp_path), "sync", "-"],
        input=json.dumps(delivered, ensure_ascii=False).encode("utf-8"),
        capture_output=True,
    )
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.decode() == "Synchronised 2 delivered system(s).\n"
    stored = json.loads((tmp_path / "systems.json").read_text(encoding="utf-8"))
    assert stored == [{**record, "source": "ops_sync"} for record in delivered]


def test_list_as_json(tmp_path):
    (tmp_path / "systems.json").write_text(
        json.dumps([
            {"alias": "ops", "system_key": "mine", "url": "https://mine", "source": "local"},
            {"alias": "legacy", "url": "https://legacy"},
            {"alias": "staging", "url": "https://stg", "source": "ops_sync", "region": "eu"},
        ]),
        encoding="utf-8",
    )
    listing = kestrix(tmp_path, "list", "--json")
    assert listing.returncode == 0, listing.stderr
    shown = json.loads(listing.stdout)
    assert shown["file"] == str(tmp_path / "systems.json")
    assert shown["systems"] == [
        # A stored record shadows the built-in one of the same alias, in its place.
        {"alias": "ops", "system_key": "mine", "url": "https://mine", "source": "local"},
        {"alias": "velisk", "system_key": "velisk", "url": "https://velisk.example.internal",
         "token_endpoint": "/api/auth/cli-token", "source": "builtin"},
        # A stored record without a source is not mistaken for a built-in one.
        {"alias": "legacy", "url": "https://legacy", "source": None},
        {"alias": "staging", "url": "https://stg", "source": "ops_sync", "region": "eu"},
    ]
    table = kestrix(tmp_path, "list").stdout.splitlines()
    assert [row.split()[:2] for row in table[1:]] == [
        ["ops", "local"], ["velisk", "builtin"], ["legacy", "-"], ["staging", "ops_sync"],
    ]


@pytest.mark.parametrize("mode", [0o755, 0o750, 0o711])
@pytest.mark.parametrize("action", [["list"], ["add", "prod", "prod-key", "https://prod"]])
def test_a_named_existing_directory_keeps_its_mode(tmp_path, mode, action):
    config_dir = tmp_path / "conf"
    config_dir.mkdir()
    config_dir.chmod(mode)
    assert kestrix(config_dir, *action).returncode == 0
    assert stat.S_IMODE(config_dir.stat().st_mode) == mode


def test_a_directory_the_command_creates_is_private(tmp_path):
    config_dir = tmp_path / "new" / "conf"
    result = kestrix(config_dir, "add", "prod", "prod-key", "https://prod")
    assert result.returncode == 0, result.stderr
    assert stat.S_IMODE(config_dir.stat().st_mode) == 0o700
    assert stat.S_IMODE((config_dir / "systems.json").stat().st_mode) == 0o600


@pytest.mark.parametrize("exists", [True, False], ids=["existing", "missing"])
def test_the_default_directory_from_the_environment(tmp_path, exists):
    config_dir = tmp_path / "home-conf"
    if exists:
        config_dir.mkdir(mode=0o755)
        config_dir.chmod(0o755)
    result = run_kestrix(
        "systems", "add", "prod", "prod-key", "https://prod", cwd=None, env=environment(KESTRIX_CONFIG_DIR=str(config_dir))
    )
    assert result.returncode == 0, result.stderr
    assert (config_dir / "systems.json").is_file()
    assert stat.S_IMODE(config_dir.stat().st_mode) == (0o755 if exists else 0o700)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="plants a FIFO")
def test_an_unusable_lock_file_is_one_line_naming_it(tmp_path):
    lock = tmp_path / ".systems.json.lock"
    os.mkfifo(lock)
    result = kestrix(tmp_path, "add", "prod", "prod-key", "https://prod")
    assert result.returncode == 2
    line = error_line(result)
    assert line.startswith(f"error: {lock}: 编辑锁不可用（") and "FIFO" in line
    assert not (tmp_path / "systems.json").exists()


@pytest.mark.parametrize(
    ("stored", "note"),
    [
        ([], None),
        ([{"alias": "ops", "url": "https://mine", "source": "local"}], "source local"),
        ([{"alias": "ops", "url": "https://theirs", "source": "ops_sync"}], "source ops_sync"),
        ([{"alias": "ops", "url": "https://bare"}], "no source"),
    ],
    ids=["built-in only", "overridden locally", "overridden by a sync", "overridden without a source"],
)
def test_removing_a_built_in_alias_says_when_a_stored_record_overrides_it(tmp_path, stored, note):
    store = tmp_path / "systems.json"
    if stored:
        store.write_text(json.dumps(stored), encoding="utf-8")
    before = store.read_bytes() if stored else None
    result = kestrix(tmp_path, "remove", "ops")
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert lines[0] == "error: 内置系统 'ops' 不可删除"
    if note is None:
        assert lines[1:] == []
    else:
        assert lines[1:] == [
            f"note: a stored record ({note}) in {store} overrides the built-in 'ops'; "
            "remove refuses built-in aliases, so the record stays"
        ]
        assert store.read_bytes() == before
