"""The registry command of the kestrix front end, run as a user would run it."""

import json
import subprocess
import sys


def kestrix(config_dir, *args):
    return subprocess.run(
        [sys.executable, "-m", "kestrix", "systems", "--config-dir", str(config_dir), *args],
        capture_output=True,
        text=True,
    )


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
