"""Failures of the command line: one line on standard error, no traceback, a status that says what
kind of failure it was (1 a negative answer, 2 unusable input or usage, 3 an internal fault)."""

import json
import subprocess
import sys

import pytest
from helpers.clirun import command, environment, error_line, kestrix
from helpers.manifests import write_templates

DIRECTORY = object()  # in a case's files: make a directory under that name

STORE = "conf/systems.json"
MANIFEST = "tpl/manifest.json"
DELIVERED = "delivered.json"
SYSTEMS = ["systems", "--config-dir", "{tmp}/conf"]
REPORT = ["skills", "report", "--templates", "{tmp}/tpl"]
GOOD_MANIFEST = json.dumps({"skills": {}}).encode()
TRAILING_COMMA_ARRAY = b'[{"alias": "a"},]'
TRAILING_COMMA_OBJECT = b'{\n  "skills": {},\n}'


def json_error(document: bytes) -> str:
    """Where and why the running interpreter's json refuses `document`, as the messages quote it.
    That is the interpreter's to say: 3.13 names a trailing comma (at the comma) where 3.12 asks
    for the next value (after it)."""
    try:
        json.loads(document)
    except json.JSONDecodeError as error:
        return f"line {error.lineno}, column {error.colno}: {error.msg}"
    raise AssertionError(f"{document!r} is valid JSON")


# (files to create, arguments, exit status, the line on standard error). "{tmp}" stands for the
# test's directory.
CASES = {
    # A damaged systems.json
    "store empty": ({STORE: b""}, [*SYSTEMS, "list"], 2,
                    "error: {tmp}/conf/systems.json: invalid JSON at line 1, column 1: Expecting value"),
    "store null": ({STORE: b"null"}, [*SYSTEMS, "list"], 2,
                   "error: {tmp}/conf/systems.json: expected a JSON array of systems, found null"),
    "store object": ({STORE: b"{}"}, [*SYSTEMS, "get", "ops"], 2,
                     "error: {tmp}/conf/systems.json: expected a JSON array of systems, found a JSON object"),
    "store not utf-8": ({STORE: b'[\n  {"alias": "caf\xe9"}]'}, [*SYSTEMS, "list"], 2,
                        "error: {tmp}/conf/systems.json: not utf-8 text at line 2, column 17: "
                        "byte 0xe9: invalid continuation byte"),
    "store broken in the middle": ({STORE: b'[\n  {"alias": "a"},\n  {"alias" "b"}\n]'}, [*SYSTEMS, "list"], 2,
                                   "error: {tmp}/conf/systems.json: invalid JSON at line 3, column 12: "
                                   "Expecting ':' delimiter"),
    "store element not an object": ({STORE: b'[{"alias": "a"}, "b"]'}, [*SYSTEMS, "add", "x", "k", "u"], 2,
                                    "error: {tmp}/conf/systems.json: system 2 is a JSON string, not a JSON object"),
    "store record without alias": ({STORE: b'[{"url": "u"}]'}, [*SYSTEMS, "remove", "x"], 2,
                                   'error: {tmp}/conf/systems.json: system 1 has no "alias"'),
    "store alias that is a list": ({STORE: b'[{"alias": []}]'}, [*SYSTEMS, "list"], 2,
                                   'error: {tmp}/conf/systems.json: system 1 has a JSON array as its "alias"'),
    "store is a directory": ({STORE: DIRECTORY}, [*SYSTEMS, "list"], 2,
                             "error: {tmp}/conf/systems.json: Is a directory"),
    "config dir is a file": ({"conf": b""}, [*SYSTEMS, "list"], 2,
                             "error: {tmp}/conf: not a directory"),
    "sync into a damaged store": ({STORE: b"null", DELIVERED: b"[]"}, [*SYSTEMS, "sync", "{tmp}/delivered.json"], 2,
                                  "error: {tmp}/conf/systems.json: expected a JSON array of systems, found null"),
    "store nested too deeply": ({STORE: b"[" * 100_000 + b"]" * 100_000}, [*SYSTEMS, "list"], 2,
                                "error: {tmp}/conf/systems.json: JSON nested too deeply to read"),
    # Text the store cannot hold: a lone surrogate from a JSON escape or an undecodable argument
    "add an alias that is not UTF-8": ({STORE: b'[{"alias": "a"}]'}, [*SYSTEMS, "add", "\udcff", "k", "u"], 2,
                                       "error: {tmp}/conf/systems.json: cannot store '\\udcff' as utf-8 text: "
                                       "surrogates not allowed"),
    "sync a lone surrogate": ({DELIVERED: b'[{"alias": "\\ud800"}]'}, [*SYSTEMS, "sync", "{tmp}/delivered.json"], 2,
                              "error: {tmp}/conf/systems.json: cannot store '\\ud800' as utf-8 text: "
                              "surrogates not allowed"),
    # Negative answers of the registry
    "get unknown alias": ({}, [*SYSTEMS, "get", "nowhere"], 1, "error: 系统 'nowhere' 未注册"),
    "remove built-in alias": ({}, [*SYSTEMS, "remove", "ops"], 1, "error: 内置系统 'ops' 不可删除"),
    "remove alias not stored": ({STORE: b'[{"alias": "a"}]'}, [*SYSTEMS, "remove", "b"], 1,
                                "error: no stored system 'b' in {tmp}/conf/systems.json; nothing removed"),
    # A delivered file that cannot be synchronised
    "sync missing file": ({}, [*SYSTEMS, "sync", "{tmp}/delivered.json"], 2,
                          "error: {tmp}/delivered.json: No such file or directory"),
    "sync invalid JSON": ({DELIVERED: TRAILING_COMMA_ARRAY}, [*SYSTEMS, "sync", "{tmp}/delivered.json"], 2,
                          "error: {tmp}/delivered.json: invalid JSON at " + json_error(TRAILING_COMMA_ARRAY)),
    "sync not utf-8": ({DELIVERED: b'["\xff"]'}, [*SYSTEMS, "sync", "{tmp}/delivered.json"], 2,
                       "error: {tmp}/delivered.json: not utf-8 text at line 1, column 3: byte 0xff: invalid start byte"),
    "sync object instead of array": ({DELIVERED: b'{"alias": "a"}'}, [*SYSTEMS, "sync", "{tmp}/delivered.json"], 2,
                                     "error: {tmp}/delivered.json: expected a JSON array of systems, found a JSON object"),
    "sync element null": ({DELIVERED: b'[{"alias": "a"}, null]'}, [*SYSTEMS, "sync", "{tmp}/delivered.json"], 2,
                          "error: {tmp}/delivered.json: system 2 is null, not a JSON object"),
    "sync nested too deeply": ({DELIVERED: b"[" * 100_000 + b"]" * 100_000}, [*SYSTEMS, "sync", "{tmp}/delivered.json"], 2,
                               "error: {tmp}/delivered.json: JSON nested too deeply to read"),
    "sync element without alias": ({DELIVERED: b'[{"url": "u"}]'}, [*SYSTEMS, "sync", "{tmp}/delivered.json"], 2,
                                   'error: {tmp}/delivered.json: system 1 has no "alias" string'),
    # A manifest that cannot be loaded
    "manifest missing": ({"tpl": DIRECTORY}, REPORT, 2, "error: 未找到 Skill 发版清单: {tmp}/tpl/manifest.json"),
    "manifest empty": ({MANIFEST: b""}, REPORT, 2,
                       "error: Skill 发版清单 JSON 无效: {tmp}/tpl/manifest.json (line 1, column 1: Expecting value)"),
    "manifest trailing comma": ({MANIFEST: TRAILING_COMMA_OBJECT}, REPORT, 2,
                                "error: Skill 发版清单 JSON 无效: {tmp}/tpl/manifest.json "
                                f"({json_error(TRAILING_COMMA_OBJECT)})"),
    "manifest not utf-8": ({MANIFEST: b'{"skills": {"\xff": {}}}'}, REPORT, 2,
                           "error: {tmp}/tpl/manifest.json: not utf-8 text at line 1, column 14: "
                           "byte 0xff: invalid start byte"),
    "manifest nested too deeply": ({MANIFEST: b'{"skills": ' + b"[" * 100_000 + b"]" * 100_000 + b"}"}, REPORT, 2,
                                   "error: {tmp}/tpl/manifest.json: JSON nested too deeply to read"),
    "manifest is a directory": ({MANIFEST: DIRECTORY}, REPORT, 2, "error: {tmp}/tpl/manifest.json: Is a directory"),
    "manifest root a list": ({MANIFEST: b"[]"}, REPORT, 2,
                             "error: {tmp}/tpl/manifest.json: Skill 发版清单根节点必须是对象"),
    "manifest without skills": ({MANIFEST: b'{"skills": []}'},
                                ["skills", "datas", "--templates", "{tmp}/tpl"], 2,
                                "error: {tmp}/tpl/manifest.json: Skill 发版清单必须包含 skills 对象"),
    "datas for a profile without binaries": ({MANIFEST: GOOD_MANIFEST},
                                             ["skills", "datas", "--templates", "{tmp}/tpl", "--profile", "python-release"],
                                             2, "error: profile 'python-release' 不支持产物类型 'binary'"),
    "datas for an unknown profile": ({MANIFEST: GOOD_MANIFEST},
                                     ["skills", "datas", "--templates", "{tmp}/tpl", "--profile", "release"],
                                     2, "error: 未知 Skill 构建 profile: release"),
}


def make_files(root, files):
    for name, content in files.items():
        path = root / name
        if content is DIRECTORY:
            path.mkdir(parents=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)


@pytest.mark.parametrize(("files", "args", "status", "message"), CASES.values(), ids=CASES.keys())
def test_failure_is_one_line_and_a_status(tmp_path, files, args, status, message):
    make_files(tmp_path, files)
    before = {path: path.read_bytes() for path in tmp_path.rglob("*") if path.is_file()}
    result = kestrix(*(arg.format(tmp=tmp_path) for arg in args), cwd=tmp_path)
    assert (result.returncode, error_line(result)) == (status, message.format(tmp=tmp_path))
    assert result.stdout == ""
    # A refused command leaves every file as it was.
    assert {path: path.read_bytes() for path in tmp_path.rglob("*") if path.is_file()} == before


@pytest.mark.parametrize(
    ("args", "env"),
    [
        (["--debug", "systems", "--config-dir", "conf", "list"], {}),
        (["systems", "--config-dir", "conf", "list", "--debug"], {}),
        (["systems", "--config-dir", "conf", "list"], {"KESTRIX_DEBUG": "1"}),
    ],
    ids=["--debug first", "--debug last", "KESTRIX_DEBUG"],
)
def test_debug_shows_the_traceback_then_the_same_line(tmp_path, args, env):
    make_files(tmp_path, {STORE: b"null"})
    result = kestrix(*args, cwd=tmp_path, env=environment(**env))
    assert result.returncode == 2
    assert result.stderr.startswith("Traceback (most recent call last):")
    assert result.stderr.splitlines()[-1] == (
        "error: conf/systems.json: expected a JSON array of systems, found null"
    )


def test_kestrix_debug_zero_keeps_the_traceback_hidden(tmp_path):
    make_files(tmp_path, {STORE: b"null"})
    result = kestrix("systems", "--config-dir", "conf", "list", cwd=tmp_path, env=environment(KESTRIX_DEBUG="0"))
    assert result.returncode == 2
    assert error_line(result).startswith("error: conf/systems.json:")


def run_with_a_fault(tmp_path, *args):
    """The command line with one of its steps broken, as a fault in the program would break it."""
    code = (
        "import sys, kestrix.cli as cli, kestrix.cli.skills as skills\n"
        "def broken(templates):\n"
        "    raise RuntimeError('admission table is corrupt')\n"
        "skills.admission = broken\n"
        "sys.exit(cli.main(sys.argv[1:]))\n"
    )
    return subprocess.run(
        [sys.executable, "-c", code, *args],
        cwd=tmp_path,
        env=environment(),
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=60,
    )


def test_an_internal_fault_is_status_3_with_a_hint(tmp_path):
    write_templates(tmp_path / "tpl", {"alpha": (True, True, True, True)})
    result = run_with_a_fault(tmp_path, "skills", "report", "--templates", "tpl")
    assert result.returncode == 3
    assert error_line(result) == (
        "error: internal error: RuntimeError: admission table is corrupt "
        "(rerun with --debug for the traceback)"
    )
    traced = run_with_a_fault(tmp_path, "--debug", "skills", "report", "--templates", "tpl")
    assert traced.returncode == 3
    assert "Traceback (most recent call last):" in traced.stderr
    assert traced.stderr.splitlines()[-1] == "error: internal error: RuntimeError: admission table is corrupt"


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["systems"],
        ["systems", "get"],
        ["skills", "report", "--no-such-option"],
        ["systems", "add", "only-an-alias"],
    ],
    ids=["no subject", "no action", "missing alias", "unknown option", "missing arguments"],
)
def test_usage_errors_are_status_2_without_a_traceback(tmp_path, args):
    result = kestrix(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == ""
    assert "Traceback" not in result.stderr
    assert result.stderr.startswith("usage: kestrix")
    assert ": error: " in result.stderr.splitlines()[-1]


def closing(descriptor: int, args: list[str], cwd) -> subprocess.CompletedProcess:
    """The command line started with ``descriptor`` closed, as ``kestrix ... <&-`` or ``>&-``."""
    return subprocess.run(
        ["sh", "-c", f'exec "$@" {descriptor}>&-', "sh", *command(), *(arg.format(tmp=cwd) for arg in args)],
        cwd=cwd,
        env=environment(),
        capture_output=descriptor != 1,
        stderr=subprocess.PIPE if descriptor == 1 else None,
        timeout=60,
    )


def test_sync_from_a_closed_standard_input_is_unusable_input(tmp_path):
    result = closing(0, [*SYSTEMS, "sync", "-"], tmp_path)
    assert (result.returncode, result.stderr.decode()) == (2, "error: <stdin>: standard input is closed\n")
    assert not (tmp_path / "conf" / "systems.json").exists()


@pytest.mark.parametrize("args", [["list"], ["list", "--json"], ["get", "ops"]])
def test_a_read_into_a_closed_standard_output_ends_as_a_closed_pipe_does(tmp_path, args):
    result = closing(1, [*SYSTEMS, *args], tmp_path)
    assert (result.returncode, result.stderr.decode()) == (141, "")


@pytest.mark.parametrize(
    ("args", "stored"),
    [
        (["add", "prod", "prod-key", "https://prod"], ["gone", "prod"]),
        (["remove", "gone"], []),
    ],
    ids=["add", "remove"],
)
def test_an_edit_with_standard_output_closed_is_saved_and_reported_as_saved(tmp_path, args, stored):
    make_files(tmp_path, {STORE: b'[{"alias": "gone", "source": "local"}]'})
    result = closing(1, [*SYSTEMS, *args], tmp_path)
    assert (result.returncode, result.stderr.decode()) == (0, "")
    records = json.loads((tmp_path / STORE).read_text(encoding="utf-8"))
    assert [record["alias"] for record in records] == stored
