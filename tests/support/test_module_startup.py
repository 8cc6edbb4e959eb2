"""Both native modules start up the same way, through the support layer: made once per process
from the import system's spec, and met again, never made again, by re-imports, other interpreters
and other module objects."""

import importlib
import importlib.machinery
import sys
import types
from typing import NamedTuple

import pytest

from kestrix.auth.core import fleetbook
from kestrix.skills import packaging


class Startup(NamedTuple):
    name: str
    module: types.ModuleType
    # A name the module's body binds: a re-run of the body would bind it afresh.
    bound_name: str
    # A call that shows the module working (``module`` is the module), and what it gives.
    probe: str
    probe_result: str


@pytest.fixture(
    params=[
        Startup(
            "kestrix.skills.packaging",
            packaging,
            "MANIFEST_FILENAME",
            'module._profile_key("python-release", "wheel")',
            "wheel",
        ),
        Startup(
            "kestrix.auth.core.fleetbook",
            fleetbook,
            "Fleetbook",
            '[record["alias"] for record in module.Fleetbook(".", [{"alias": "a"}]).list_all()]',
            "['a']",
        ),
    ],
    ids=["packaging", "fleetbook"],
)
def startup(request):
    return request.param


def _short_name(name: str) -> str:
    return name.rpartition(".")[2]


def test_module_attributes_come_from_the_import_spec(startup):
    module, name = startup.module, startup.name
    spec = module.__spec__
    assert module.__name__ == spec.name == name
    assert sys.modules[name] is module
    assert module.__package__ == spec.parent == name.rpartition(".")[0]
    assert module.__file__ == spec.origin
    # The installed extension, not anything from the source tree.
    assert module.__file__.endswith(".so")
    assert "site-packages" in module.__file__
    assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)
    assert module.__loader__ is spec.loader
    assert module.__loader__.name == name
    # The import system's attributes come first, then the names the body binds.
    names = list(vars(module))
    first_own = names.index(next(key for key in names if not key.startswith("__")))
    assert names[:first_own] == [
        "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__"
    ]
    assert all(not (key.startswith("__") and key.endswith("__")) for key in names[first_own:])


def _import_module(name):
    return importlib.import_module(name)


def _import_statement(name):
    namespace = {}
    exec(f"import {name} as again", namespace)
    return namespace["again"]


@pytest.mark.parametrize("reimport", [_import_module, _import_statement], ids=["import_module", "import"])
def test_reimport_returns_the_same_object_without_running_the_body_again(monkeypatch, startup, reimport):
    module, name = startup.module, startup.name
    replaced = object()
    monkeypatch.setattr(module, startup.bound_name, replaced)
    monkeypatch.setattr(module, "marker", "kept", raising=False)
    monkeypatch.delitem(sys.modules, name)
    again = reimport(name)
    assert again is module
    assert sys.modules[name] is module
    assert getattr(sys.modules[module.__package__], _short_name(name)) is module
    # The body would have bound the name afresh and dropped the marker.
    assert getattr(again, startup.bound_name) is replaced
    assert again.marker == "kept"


def test_import_into_a_second_interpreter_is_refused(run_python, tmp_path, startup):
    name, probe = startup.name, startup.probe
    result_file = tmp_path / "result.txt"
    result = run_python(
        f"""
        import _testcapi
        import textwrap

        import {name} as module

        code = '''
        try:
            import {name}
        except ImportError as error:
            outcome = "ImportError: " + str(error)
        else:
            outcome = "imported"
        with open({str(result_file)!r}, "w", encoding="utf-8") as stream:
            stream.write(outcome)
        '''
        status = _testcapi.run_in_subinterp(textwrap.dedent(code))
        assert status == 0, status
        # The first interpreter keeps its module.
        print("main still works:", {probe})
        """
    )
    assert result.returncode == 0, result.stderr
    assert result_file.read_text(encoding="utf-8") == (
        "ImportError: Interpreter change detected - this module can only be loaded into one "
        "interpreter per process."
    )
    assert result.stdout == f"main still works: {startup.probe_result}\n"


def test_executing_the_definition_on_another_module_object_is_refused(run_python, startup):
    name, probe = startup.name, startup.probe
    # In a fresh process: a definition run again must not leave the test process in an odd state.
    result = run_python(
        f"""
        import ctypes
        import types

        import {name} as module

        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.restype = ctypes.c_int
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]

        definition = api.PyModule_GetDef(module)
        assert definition
        before = list(vars(module))
        other = types.ModuleType("elsewhere")
        other_before = dict(vars(other))
        try:
            api.PyModule_ExecDef(other, definition)
        except RuntimeError as error:
            print("RuntimeError:", error)
        else:
            print("executed")
        # Nothing of the module reached the other module object.
        assert vars(other) == other_before, vars(other)
        # Executing it on the module itself again is a no-op.
        assert api.PyModule_ExecDef(module, definition) == 0
        assert list(vars(module)) == before
        print("main still works:", {probe})
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        f"RuntimeError: Module '{_short_name(startup.name)}' has already been imported. "
        "Re-initialisation is not supported.\n"
        f"main still works: {startup.probe_result}\n"
    )
