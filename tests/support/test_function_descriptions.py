"""A function description that does not fit its body does not compile.

`kx::describe<body>(...)` checks the description against the body's C++ signature while the module
is compiled, so a mistake there never reaches a user as a function that binds wrongly. These tests
compile small descriptions against the support layer's headers (syntax only, a fraction of a
second each) and expect the compiler to stop with the check's own message, or to accept a
description that is right.
"""

import shlex
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

SOURCE_ROOT = Path(__file__).resolve().parents[2] / "src"

PRELUDE = """
#include "support/function.hpp"
"""


def compiler() -> list[str]:
    configured = shlex.split(sysconfig.get_config_var("CXX") or "")
    if configured and shutil.which(configured[0]):
        return configured
    found = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if found is None:
        pytest.skip("no C++ compiler on this machine")
    return [found]


def compile_description(tmp_path: Path, parameters: str, rows: str) -> subprocess.CompletedProcess:
    source = tmp_path / "description.cpp"
    source.write_text(
        PRELUDE
        + f"""
namespace {{
kx::Ref body(const kx::Call&{parameters}) {{ return kx::Ref::borrow(Py_None); }}
}}  // namespace

constinit const kx::FunctionSpec kBody = kx::describe<body>({{
    .name = "body",
    .parameters = {{{{ {rows} }}}},
}});
"""
    )
    command = [
        *compiler(),
        "-std=c++20",
        "-fsyntax-only",
        f"-I{sysconfig.get_paths()['include']}",
        f"-I{SOURCE_ROOT}",
        str(source),
    ]
    return subprocess.run(command, capture_output=True, text=True, timeout=120)


@pytest.fixture(autouse=True)
def sources_present():
    if not (SOURCE_ROOT / "support" / "function.hpp").is_file():
        pytest.skip("the C++ sources are not beside the tests")


@pytest.mark.parametrize(
    "parameters, rows, message",
    [
        pytest.param(
            ", kx::Str name",
            '{.name = "name"}, {.name = "extra"}',
            "the body's parameters differ from the described parameters",
            id="more-rows-than-parameters",
        ),
        pytest.param(
            ", kx::Str name, kx::Borrowed extra",
            '{.name = "name"}',
            "the body's parameters differ from the described parameters",
            id="more-parameters-than-rows",
        ),
        pytest.param(
            ", kx::Str name, kx::Borrowed extra",
            '{.name = "name", .keyword_only = true}, {.name = "extra"}',
            "a positional parameter follows a keyword-only one",
            id="positional-after-keyword-only",
        ),
        pytest.param(
            ", kx::Borrowed first, kx::Borrowed second",
            '{.name = "first", .defaults_to = kx::none_value}, {.name = "second"}',
            "a required parameter follows one with a default",
            id="required-after-default",
        ),
        pytest.param(
            ", kx::Str name",
            '{.name = "name", .defaults_to = kx::none_value}',
            "a parameter that defaults to None must accept None",
            id="none-default-of-an-exact-str",
        ),
        pytest.param(
            ", PyObject* name",
            '{.name = "name"}',
            "a body takes its arguments as kx::Borrowed or an exact-type view",
            id="raw-pointer-parameter",
        ),
    ],
)
def test_a_description_that_does_not_fit_its_body_is_refused(tmp_path, parameters, rows, message):
    result = compile_description(tmp_path, parameters, rows)
    assert result.returncode != 0
    assert message in result.stderr


@pytest.mark.parametrize(
    "parameters, rows",
    [
        pytest.param("", "", id="no-parameters"),
        pytest.param(
            ", kx::Str name, kx::StrOrNone profile, kx::DictOrNone manifest, kx::Borrowed anything",
            '{.name = "name"}, '
            '{.name = "profile", .keyword_only = true, .defaults_to = kx::none_value}, '
            '{.name = "manifest", .keyword_only = true, .defaults_to = kx::none_value}, '
            '{.name = "anything", .keyword_only = true, .defaults_to = kx::none_value}',
            id="every-kind-of-parameter",
        ),
        pytest.param(
            ", kx::Str name, kx::Str fallback",
            '{.name = "name"}, {.name = "fallback", .defaults_to = kx::text_value("x")}',
            id="text-default-of-an-exact-str",
        ),
    ],
)
def test_a_description_that_fits_its_body_compiles(tmp_path, parameters, rows):
    result = compile_description(tmp_path, parameters, rows)
    assert result.returncode == 0, result.stderr
