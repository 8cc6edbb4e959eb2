"""Binding and signatures follow Python's own rules in the shapes that used to slip through.

Every call shape must bind the way a Python function with the same parameters binds: keyword-only
parameters are never filled by position, `__defaults__` longer than the positional parameters
binds its last items, and `inspect.signature()` describes what a call really does. Building the
signature must survive annotation and default dictionaries whose keys rebind the very attributes
being read, and late binding must see the module's own built-ins, not the caller's.
"""

import gc
import inspect
import sys

import pytest

import kestrix.auth.core.fleetbook as fleetbook
import kestrix.skills.packaging as packaging


@pytest.mark.parametrize(
    "function, args, message",
    [
        (
            packaging.skill_allowed,
            ("a", "dev", "x", None, None),
            "skill_allowed() takes exactly 1 positional argument (5 given)",
        ),
        (
            packaging.selected_skill_names,
            ("dev", "x", None),
            "selected_skill_names() takes exactly 0 positional arguments (3 given)",
        ),
        (
            packaging.collect_skill_datas,
            (None, None),
            "collect_skill_datas() takes exactly 0 positional arguments (2 given)",
        ),
        (
            packaging.prune_templates_dir,
            ("/nonexistent", "dev", "wheel", None),
            "prune_templates_dir() takes exactly 1 positional argument (4 given)",
        ),
    ],
)
def test_keyword_only_parameters_are_never_filled_by_position(function, args, message):
    with pytest.raises(TypeError) as caught:
        function(*args)
    assert str(caught.value) == message


@pytest.fixture
def restore_function_attributes():
    saved = [
        (function, function.__defaults__, function.__kwdefaults__, dict(function.__annotations__))
        for function in (packaging.current_profile, packaging.skill_allowed)
    ]
    yield
    for function, defaults, kwdefaults, annotations in saved:
        function.__defaults__ = defaults
        function.__kwdefaults__ = kwdefaults
        function.__annotations__ = annotations


def python_current_profile(default="dev"):
    return default


@pytest.mark.usefixtures("restore_function_attributes")
@pytest.mark.parametrize(
    "defaults, expected",
    [(("first", "second"), "second"), (("only",), "only"), (("a", "b", "c"), "c")],
)
def test_longer_defaults_bind_their_last_items_like_python(monkeypatch, defaults, expected):
    monkeypatch.delenv("KESTRIX_SKILL_PROFILE", raising=False)
    python_current_profile.__defaults__ = defaults
    packaging.current_profile.__defaults__ = defaults
    assert packaging.current_profile() == python_current_profile() == expected
    parameter = inspect.signature(packaging.current_profile).parameters["default"]
    assert parameter.default == expected


@pytest.mark.usefixtures("restore_function_attributes")
def test_removed_defaults_make_the_parameter_required():
    packaging.current_profile.__defaults__ = None
    with pytest.raises(TypeError, match=r"current_profile\(\) takes exactly 1 positional"):
        packaging.current_profile()
    parameter = inspect.signature(packaging.current_profile).parameters["default"]
    assert parameter.default is inspect.Parameter.empty


class Collider:
    """Hashes like a parameter name without equal to it; comparing it replaces the function's
    `__kwdefaults__` and `__annotations__`, freeing the dictionaries being read."""

    def __init__(self, target):
        self.target = target
        self.armed = False

    def __hash__(self):
        return hash(self.target)

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            packaging.skill_allowed.__kwdefaults__ = {"manifest": None, "templates_dir": None}
            packaging.skill_allowed.__annotations__ = {}
            gc.collect()
        return False


@pytest.mark.usefixtures("restore_function_attributes")
@pytest.mark.parametrize("attribute", ["__kwdefaults__", "__annotations__"])
def test_signature_survives_keys_that_rebind_what_it_reads(attribute):
    collider = Collider("templates_dir")
    # The collider goes in first so that looking the name up compares with it. Each default is
    # the only reference to a fresh object, so the rebinding frees it at once.
    kwdefaults = {collider: None, "manifest": [object()], "templates_dir": [object()]}
    if attribute == "__annotations__":
        annotations = {collider: "x", **packaging.skill_allowed.__annotations__}
        packaging.skill_allowed.__annotations__ = annotations
        packaging.skill_allowed.__kwdefaults__ = {
            key: value for key, value in kwdefaults.items() if key is not collider
        }
        del annotations
    else:
        packaging.skill_allowed.__kwdefaults__ = kwdefaults
    del kwdefaults
    collider.armed = True
    signature = inspect.signature(packaging.skill_allowed)
    assert not collider.armed
    assert list(signature.parameters) == [
        "skill_name",
        "profile",
        "artifact",
        "manifest",
        "templates_dir",
    ]
    assert "skill_allowed" in rendered_help(packaging.skill_allowed)


def rendered_help(function):
    import pydoc

    return pydoc.render_doc(function, renderer=pydoc.plaintext)


def test_names_missing_from_the_module_come_from_its_own_builtins(monkeypatch):
    """Code run with other built-ins (exec with its own __builtins__) changes nothing here."""
    monkeypatch.delattr(packaging, "sys")
    impostor = type("Impostor", (), {"platform": "win32"})
    namespace = {
        "__builtins__": {"sys": impostor, "NameError": NameError},
        "packaging": packaging,
    }
    code = "try:\n    packaging.get_central_skills_dir()\nexcept NameError as error:\n    result = error\n"
    exec(code, namespace)
    assert str(namespace["result"]) == "name 'sys' is not defined"


def test_builtins_are_those_of_the_module_namespace(monkeypatch):
    import builtins

    monkeypatch.delattr(packaging, "sys")
    monkeypatch.setattr(builtins, "sys", sys, raising=False)
    assert packaging.get_central_skills_dir() is not None
    monkeypatch.delattr(builtins, "sys")
    with pytest.raises(NameError, match="name 'sys' is not defined"):
        packaging.get_central_skills_dir()


def test_fleetbook_methods_see_their_own_builtins(tmp_path, monkeypatch):
    book = fleetbook.Fleetbook(tmp_path)
    book._save([])
    monkeypatch.delattr(fleetbook, "json")
    namespace = {"__builtins__": {"json": None, "NameError": NameError}, "book": book}
    exec("try:\n    book.list_all()\nexcept NameError as error:\n    result = error\n", namespace)
    assert str(namespace["result"]) == "name 'json' is not defined"


def test_signature_rebinding_in_a_fresh_interpreter_does_not_crash(run_python):
    """The same rebinding under the most eager collector, where a freed object is reused at once."""
    script = """
import gc, inspect
import kestrix.skills.packaging as packaging
gc.set_threshold(1)
class Collider:
    def __hash__(self):
        return hash("templates_dir")
    def __eq__(self, other):
        packaging.skill_allowed.__kwdefaults__ = None
        return False
for _ in range(50):
    packaging.skill_allowed.__kwdefaults__ = {
        Collider(): 1, "manifest": [object()], "templates_dir": [object()]}
    inspect.signature(packaging.skill_allowed)
print("ok")
"""
    completed = run_python(script)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.strip() == "ok"
