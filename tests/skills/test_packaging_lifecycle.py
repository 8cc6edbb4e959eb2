"""The packaging module exists once per process: re-imports, other interpreters and other module
objects all meet the module object that was made first."""

import importlib
import subprocess
import sys
import textwrap

from kestrix.skills import packaging

MODULE = "kestrix.skills.packaging"


def _run_python(code: str, tmp_path) -> subprocess.CompletedProcess:
    # A fresh process: the refusals below must not leave the test process in an odd state.
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )


def test_reimport_returns_the_same_object_without_running_the_body_again(monkeypatch):
    monkeypatch.setattr(packaging, "MANIFEST_FILENAME", "release.json")
    monkeypatch.delitem(sys.modules, MODULE)
    again = importlib.import_module(MODULE)
    assert again is packaging
    assert sys.modules[MODULE] is packaging
    # The body would have bound the constant afresh.
    assert again.MANIFEST_FILENAME == "release.json"


def test_import_into_a_second_interpreter_is_refused(tmp_path):
    result_file = tmp_path / "result.txt"
    result = _run_python(
        f"""
        import _testcapi
        import kestrix.skills.packaging

        code = '''
        try:
            import kestrix.skills.packaging
        except ImportError as error:
            outcome = "ImportError: " + str(error)
        else:
            outcome = "imported"
        with open({str(result_file)!r}, "w", encoding="utf-8") as stream:
            stream.write(outcome)
        '''
        import textwrap
        status = _testcapi.run_in_subinterp(textwrap.dedent(code))
        assert status == 0, status
        # The first interpreter keeps its module.
        print("main still works:", kestrix.skills.packaging._profile_key("python-release", "wheel"))
        """,
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result_file.read_text(encoding="utf-8") == (
        "ImportError: Interpreter change detected - this module can only be loaded into one "
        "interpreter per process."
    )
    assert "main still works: wheel" in result.stdout


def test_executing_the_definition_on_another_module_object_is_refused(tmp_path):
    result = _run_python(
        """
        import ctypes
        import types

        import kestrix.skills.packaging as packaging

        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.restype = ctypes.c_int
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]

        definition = api.PyModule_GetDef(packaging)
        assert definition
        before = list(vars(packaging))
        other = types.ModuleType("x")
        try:
            api.PyModule_ExecDef(other, definition)
        except RuntimeError as error:
            print("RuntimeError:", error)
        else:
            print("executed")
        assert "current_profile" not in vars(other)
        # Executing it on the module itself again is a no-op.
        assert api.PyModule_ExecDef(packaging, definition) == 0
        assert list(vars(packaging)) == before
        """,
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        "RuntimeError: Module 'packaging' has already been imported. "
        "Re-initialisation is not supported.\n"
    )
