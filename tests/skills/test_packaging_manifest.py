"""The release manifest loader, the build profile from the environment and the admission key table."""

import json
import math

import pytest

from kestrix.skills import packaging

Error = packaging.SkillReleaseManifestError


@pytest.fixture
def root(tmp_path):
    directory = tmp_path / "templates"
    directory.mkdir()
    return directory


def _write(root, content):
    path = root / "manifest.json"
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content, encoding="utf-8")
    return path


def test_missing_manifest_names_the_full_path(root):
    with pytest.raises(Error) as caught:
        packaging.load_release_manifest(root)
    assert str(caught.value) == "未找到 Skill 发版清单: " + str(root / "manifest.json")
    assert caught.value.__cause__ is None


@pytest.mark.parametrize(
    "content",
    [
        b"",
        b'\xef\xbb\xbf{"skills": {}}',
        b'{"skills": {},}',
        b"{'skills': {}}",
        b'{"skills": {}} trailing',
        b"   ",
    ],
    ids=["empty", "byte-order-mark", "trailing-comma", "single-quotes", "extra-data", "blank"],
)
def test_invalid_json_names_the_file_and_chains_the_decoding_error(root, content):
    path = _write(root, content)
    with pytest.raises(Error) as caught:
        packaging.load_release_manifest(root)
    assert str(caught.value) == "Skill 发版清单 JSON 无效: " + str(path)
    assert type(caught.value.__cause__) is json.JSONDecodeError
    assert caught.value.__suppress_context__ is True


def test_bytes_that_are_not_utf8_raise_the_decoding_error_unchanged(root):
    _write(root, b'{"skills": {"caf\xe9": {}}}')
    with pytest.raises(UnicodeDecodeError):
        packaging.load_release_manifest(root)


def test_a_directory_named_like_the_manifest_raises_the_read_error(root):
    (root / "manifest.json").mkdir()
    with pytest.raises(IsADirectoryError):
        packaging.load_release_manifest(root)


@pytest.mark.parametrize(
    ("content", "message"),
    [
        ("[]", "Skill 发版清单根节点必须是对象"),
        ('"skills"', "Skill 发版清单根节点必须是对象"),
        ("null", "Skill 发版清单根节点必须是对象"),
        ("3", "Skill 发版清单根节点必须是对象"),
        ('[{"skills": {}}]', "Skill 发版清单根节点必须是对象"),
        ("{}", "Skill 发版清单必须包含 skills 对象"),
        ('{"skills": null}', "Skill 发版清单必须包含 skills 对象"),
        ('{"skills": []}', "Skill 发版清单必须包含 skills 对象"),
        ('{"skills": "alpha"}', "Skill 发版清单必须包含 skills 对象"),
        ('{"Skills": {}}', "Skill 发版清单必须包含 skills 对象"),
        # The last of repeated keys counts.
        ('{"skills": {}, "skills": 1}', "Skill 发版清单必须包含 skills 对象"),
    ],
)
def test_outer_shape_errors(root, content, message):
    _write(root, content)
    with pytest.raises(Error) as caught:
        packaging.load_release_manifest(root)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "content",
    [
        '{"skills": {}}',
        '{"skills": {}, "default": [1, 2], "owner": "release team"}',
        '{"skills": {"alpha": true, "beta": {"wheel": "yes"}}, "default": null}',
        '{"skills": 1, "skills": {"alpha": {}}}',
    ],
)
def test_valid_manifest_is_returned_as_parsed(root, content):
    _write(root, content)
    manifest = packaging.load_release_manifest(root)
    assert type(manifest) is dict
    assert manifest == json.loads(content)


def test_json_extensions_of_the_standard_parser_are_accepted(root):
    _write(root, '{"skills": {"alpha": {"weight": NaN, "limit": Infinity}}}')
    entry = packaging.load_release_manifest(root)["skills"]["alpha"]
    assert math.isnan(entry["weight"]) and entry["limit"] == math.inf


def test_manifest_is_read_afresh_on_every_call(root):
    _write(root, '{"skills": {"alpha": {}}}')
    first = packaging.load_release_manifest(root)
    _write(root, '{"skills": {"beta": {}}}')
    second = packaging.load_release_manifest(root)
    assert list(first["skills"]) == ["alpha"]
    assert list(second["skills"]) == ["beta"]


@pytest.mark.parametrize("argument", ["missing", None, ""])
def test_false_root_selects_the_builtin_templates(monkeypatch, root, argument):
    _write(root, '{"skills": {"from-override": {}}}')
    monkeypatch.setenv("KESTRIX_BUILTIN_TEMPLATES_DIR", str(root))
    manifest = packaging.load_release_manifest() if argument == "missing" else packaging.load_release_manifest(argument)
    assert list(manifest["skills"]) == ["from-override"]


def test_a_plain_string_root_fails_on_path_division(root):
    _write(root, '{"skills": {}}')
    with pytest.raises(TypeError, match="unsupported operand"):
        packaging.load_release_manifest(str(root))


def test_shipped_manifest_loads():
    manifest = packaging.load_release_manifest()
    assert set(manifest) >= {"skills", "default"}
    assert manifest["skills"]


@pytest.mark.parametrize(
    ("environment", "args", "expected"),
    [
        (None, (), "dev"),
        ("", (), "dev"),
        (" \t\n", (), "dev"),
        ("  binary-full \t", (), "binary-full"),
        ("release", (), "release"),
        ("DEV", (), "DEV"),
        (None, ("internal",), "internal"),
        (" ", (" spaced ",), " spaced "),
        ("", ("",), ""),
        ("python-release", ("internal",), "python-release"),
    ],
)
def test_current_profile(monkeypatch, environment, args, expected):
    if environment is not None:
        monkeypatch.setenv("KESTRIX_SKILL_PROFILE", environment)
    assert packaging.current_profile(*args) == expected


UNKNOWN = "unknown profile"
UNSUPPORTED = "unsupported artifact"
ARTIFACTS = ["sdist", "wheel", "binary", "", "zip"]
KEY_TABLE = {
    "dev": [None, None, None, None, None],
    "internal": [None, None, None, None, None],
    "python-release": ["source", "wheel", UNSUPPORTED, UNSUPPORTED, UNSUPPORTED],
    "binary-minimal": [UNSUPPORTED, UNSUPPORTED, "binary", UNSUPPORTED, UNSUPPORTED],
    "binary-full": [UNSUPPORTED, UNSUPPORTED, "binary_full", UNSUPPORTED, UNSUPPORTED],
    "DEV": [UNKNOWN] * 5,
    "Internal": [UNKNOWN] * 5,
    "release": [UNKNOWN] * 5,
    "": [UNKNOWN] * 5,
    " dev": [UNKNOWN] * 5,
}


@pytest.mark.parametrize(
    ("profile", "artifact", "expected"),
    [
        (profile, artifact, outcome)
        for profile, outcomes in KEY_TABLE.items()
        for artifact, outcome in zip(ARTIFACTS, outcomes)
    ],
)
def test_profile_key_table(profile, artifact, expected):
    if expected == UNKNOWN:
        with pytest.raises(Error) as caught:
            packaging._profile_key(profile, artifact)
        assert str(caught.value) == "未知 Skill 构建 profile: " + profile
    elif expected == UNSUPPORTED:
        with pytest.raises(Error) as caught:
            packaging._profile_key(profile, artifact)
        assert str(caught.value) == f"profile {profile!r} 不支持产物类型 {artifact!r}"
    else:
        assert packaging._profile_key(profile, artifact) == expected


@pytest.mark.parametrize(
    ("profile", "artifact", "message"),
    [
        ("python-release", "binary", "profile 'python-release' 不支持产物类型 'binary'"),
        ("binary-full", "wheel", "profile 'binary-full' 不支持产物类型 'wheel'"),
        ("binary-full", "o'clock", "profile 'binary-full' 不支持产物类型 \"o'clock\""),
        ("release", "wheel", "未知 Skill 构建 profile: release"),
        ("it's", "wheel", "未知 Skill 构建 profile: it's"),
    ],
)
def test_profile_key_messages(profile, artifact, message):
    with pytest.raises(Error) as caught:
        packaging._profile_key(profile, artifact)
    assert str(caught.value) == message
    assert caught.value.args == (message,)


@pytest.mark.parametrize(
    "call",
    [
        lambda root: packaging.load_release_manifest(root / "absent"),
        lambda root: packaging._profile_key("release", "wheel"),
        lambda root: packaging._profile_key("binary-full", "wheel"),
        lambda root: packaging.skill_allowed("a", profile="DEV", artifact="wheel", manifest={"skills": {}}),
    ],
)
def test_errors_raised_while_handling_another_keep_it_as_context(root, call):
    # As with a plain `raise`, a caller's handled exception shows in the traceback chain.
    try:
        raise KeyError("handled by the caller")
    except KeyError as error:
        handled = error
        with pytest.raises(Error) as caught:
            call(root)
    assert caught.value.__context__ is handled
    assert caught.value.__cause__ is None


def test_invalid_json_error_keeps_the_decoding_error_as_context(root):
    _write(root, "{")
    try:
        raise KeyError("handled by the caller")
    except KeyError as error:
        handled = error
        with pytest.raises(Error) as caught:
            packaging.load_release_manifest(root)
    decoding_error = caught.value.__cause__
    assert caught.value.__context__ is decoding_error
    assert decoding_error.__context__ is handled


class Recorder(dict):
    """A manifest mapping that records the arguments of every `get` it answers."""

    calls: list

    def get(self, key, *fallback):
        type(self).calls.append((key, *fallback))
        return dict.get(self, key, *fallback)


@pytest.fixture
def recorder():
    Recorder.calls = []
    return Recorder


def test_profile_table_lookups_pass_only_the_key(monkeypatch, recorder):
    table = recorder({"python-release": recorder({"wheel": "wheel"})})
    monkeypatch.setattr(packaging, "_PROFILE_KEYS", table)
    assert packaging._profile_key("python-release", "wheel") == "wheel"
    assert recorder.calls == [("python-release",), ("wheel",)]


def test_skills_of_a_mapping_manifest_are_read_with_the_key_alone(monkeypatch, root, recorder):
    _write(root, "{}")
    parsed = recorder(skills={})
    monkeypatch.setattr(packaging, "json", type("json", (), {"loads": staticmethod(lambda text: parsed)}))
    # The loader's shape checks pass; only the exact-type test of its result refuses the subclass.
    with pytest.raises(TypeError, match="^Expected dict, got Recorder$"):
        packaging.load_release_manifest(root)
    assert recorder.calls == [("skills",)]


class BroadJson:
    """A stand-in for the module's `json` whose decode error class catches far too much."""

    loads = staticmethod(json.loads)

    def __init__(self, decode_error):
        if decode_error is not None:
            self.JSONDecodeError = decode_error


@pytest.mark.parametrize(
    "content, make_unreadable, expected",
    [
        (b'{"skills": {"caf\xe9": {}}}', None, UnicodeDecodeError),
        (b"{}", "directory", IsADirectoryError),
    ],
)
def test_read_errors_are_never_taken_for_the_json_error(monkeypatch, root, content, make_unreadable, expected):
    if make_unreadable == "directory":
        (root / "manifest.json").mkdir()
    else:
        _write(root, content)
    monkeypatch.setattr(packaging, "json", BroadJson(Exception))
    with pytest.raises(expected):
        packaging.load_release_manifest(root)


@pytest.mark.parametrize(
    "decode_error, expected, message",
    [
        (42, TypeError, "catching classes that do not inherit from BaseException is not allowed"),
        ((ValueError, "text"), TypeError, "catching classes that do not inherit from BaseException is not allowed"),
        (None, AttributeError, "'BroadJson' object has no attribute 'JSONDecodeError'"),
    ],
    ids=["not-a-class", "tuple-with-a-non-class", "missing"],
)
def test_a_decode_error_class_that_cannot_match_fails_like_an_except_clause(
    monkeypatch, root, decode_error, expected, message
):
    _write(root, "{")
    monkeypatch.setattr(packaging, "json", BroadJson(decode_error))
    with pytest.raises(expected) as caught:
        packaging.load_release_manifest(root)
    assert str(caught.value) == message
    assert type(caught.value.__context__) is json.JSONDecodeError


@pytest.mark.parametrize("decode_error", [ValueError, (KeyError, json.JSONDecodeError)])
def test_any_matching_exception_class_translates_the_decode_error(monkeypatch, root, decode_error):
    path = _write(root, "{")
    monkeypatch.setattr(packaging, "json", BroadJson(decode_error))
    with pytest.raises(Error) as caught:
        packaging.load_release_manifest(root)
    assert str(caught.value) == "Skill 发版清单 JSON 无效: " + str(path)
    assert type(caught.value.__cause__) is json.JSONDecodeError
