"""The fleetbook module's surface: its namespace, the class, method attributes and argument rules."""

import inspect
import types

import pytest
from helpers.callers import Records, Text

from kestrix.auth import exceptions
from kestrix.auth.core import fleetbook
from kestrix.auth.core.fleetbook import Fleetbook

MODULE_DOC = (
    "系统注册表模块。\n\n管理三类系统来源：\n"
    "- builtin：内置系统（ops/velisk），代码硬编码，不可删除（铁律9）\n"
    "- local：用户手动添加的系统，持久化到 systems.json\n"
    "- ops_sync：从运营系统后端同步的系统列表\n\n"
    "系统合并优先级：local/ops_sync > builtin（同别名时用户配置覆盖内置）。\n"
)

INIT_DOC = (
    "\n        Args:\n"
    "            base_dir: 配置存储目录，默认使用 CONFIG_DIR（~/.config/kestrix/）\n"
    "            builtin_systems: 内置系统列表（由 auth/config 的 get_builtin_systems() 提供）\n"
    "        "
)
ADD_LOCAL_DOC = "添加或更新用户自定义系统（source=local）。\n\n        如果同别名已存在，执行替换（upsert 语义）。\n        "
SYNC_DOC = (
    "从运营系统后端同步系统列表。\n\n        合并策略：\n"
    "        - 保留所有非 ops_sync 来源的系统（builtin/local 不受影响）\n"
    "        - ops_sync 来源的系统以远端最新数据全量替换\n        "
)


def test_module_namespace():
    assert fleetbook.__doc__ == MODULE_DOC
    public = [name for name in vars(fleetbook) if not name.startswith("__")]
    assert public == ["json", "stat", "Path", "SystemNotFoundError", "Fleetbook"]
    import json
    import pathlib
    import stat

    assert fleetbook.json is json and fleetbook.stat is stat and fleetbook.Path is pathlib.Path
    assert fleetbook.SystemNotFoundError is exceptions.SystemNotFoundError


def test_class_shape():
    assert type(Fleetbook) is type
    assert Fleetbook.__bases__ == (object,)
    assert Fleetbook.__module__ == "kestrix.auth.core.fleetbook"
    assert Fleetbook.__qualname__ == Fleetbook.__name__ == "Fleetbook"
    assert Fleetbook.__doc__ == "系统注册表，管理内置、本地和远端同步的系统实例。"
    methods = [name for name, value in vars(Fleetbook).items() if callable(value)]
    assert methods == ["__init__", "_load", "_save", "list_all", "get", "add_local", "remove", "sync_from_ops"]


METHODS = [
    # name, doc, defaults, annotations
    ("__init__", INIT_DOC, (None, None), {"base_dir": "Path | None", "builtin_systems": "list | None"}),
    ("_load", "从 systems.json 加载用户自定义和远端同步的系统列表。", None, {"return": "list"}),
    ("_save", "将系统列表持久化到 systems.json。", None, {"systems": "list"}),
    ("list_all", "返回所有系统（内置 + 用户配置），同别名时用户配置覆盖内置。", None, {"return": "list"}),
    ("get", "按别名查找系统，找不到则抛出 SystemNotFoundError。", None, {"alias": "str", "return": "dict"}),
    (
        "add_local",
        ADD_LOCAL_DOC,
        ("/api/auth/cli-token",),
        {"alias": "str", "system_key": "str", "url": "str", "token_endpoint": "str"},
    ),
    ("remove", "移除系统（仅限 local 类型，内置系统受保护不可删除）。", None, {"alias": "str"}),
    ("sync_from_ops", SYNC_DOC, None, {"ops_systems": "list"}),
]


@pytest.mark.parametrize("name, doc, defaults, annotations", METHODS, ids=[m[0] for m in METHODS])
def test_method_attributes(name, doc, defaults, annotations):
    method = vars(Fleetbook)[name]
    assert method.__name__ == name
    assert method.__qualname__ == f"Fleetbook.{name}"
    assert method.__module__ == "kestrix.auth.core.fleetbook"
    assert method.__doc__ == doc
    assert method.__defaults__ == defaults
    assert method.__kwdefaults__ is None
    assert method.__annotations__ == annotations
    assert list(method.__annotations__) == list(annotations)
    assert next(iter(inspect.signature(method).parameters)) == "self"
    assert repr(method).startswith(f"<function Fleetbook.{name} at ")


def test_methods_bind_to_instances(book):
    bound = book.list_all
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is book and bound.__func__ is vars(Fleetbook)["list_all"]
    assert str(inspect.signature(bound)) == "() -> 'list'"
    assert "alias" in str(inspect.signature(Fleetbook.add_local))


def binding_cases(book):
    return [
        (lambda: book.get(), "get() takes exactly 2 positional arguments (1 given)"),
        (lambda: Fleetbook.get(), "get() takes exactly 2 positional arguments (0 given)"),
        (lambda: book.get("a", "b"), "get() takes exactly 2 positional arguments (3 given)"),
        (lambda: book.list_all(1), "list_all() takes exactly 1 positional argument (2 given)"),
        (lambda: book.add_local("a"), "add_local() takes at least 4 positional arguments (2 given)"),
        (lambda: book.add_local(1, 2), "add_local() takes at least 4 positional arguments (3 given)"),
        (lambda: book.add_local(*"abcde"), "add_local() takes at most 5 positional arguments (6 given)"),
        (lambda: Fleetbook.add_local(book, "a", url="u"), "add_local() takes at least 4 positional arguments (2 given)"),
        (lambda: Fleetbook(1, 2, 3), "__init__() takes at most 3 positional arguments (4 given)"),
        (lambda: Fleetbook.__init__(), "__init__() takes at least 1 positional argument (0 given)"),
        (lambda: book.get(alias="a", bogus=1), "get() got an unexpected keyword argument 'bogus'"),
        (lambda: book.get("a", alias="b"), "get() got multiple values for keyword argument 'alias'"),
        (lambda: Fleetbook.remove(book, self=book), "remove() got multiple values for keyword argument 'self'"),
        (lambda: book.get(None), "Argument 'alias' has incorrect type (expected str, got NoneType)"),
        (lambda: book.remove(b"x"), "Argument 'alias' has incorrect type (expected str, got bytes)"),
        (lambda: book._save(None), "Argument 'systems' has incorrect type (expected list, got NoneType)"),
        (lambda: book.sync_from_ops(()), "Argument 'ops_systems' has incorrect type (expected list, got tuple)"),
        (lambda: book.add_local("a", "b", 3), "Argument 'url' has incorrect type (expected str, got int)"),
        (lambda: book.add_local(1, "b", 3), "Argument 'alias' has incorrect type (expected str, got int)"),
        (lambda: book.add_local("a", "b", "c", None), "Argument 'token_endpoint' has incorrect type (expected str, got NoneType)"),
        (lambda: Fleetbook(builtin_systems=()), "Argument 'builtin_systems' has incorrect type (expected list, got tuple)"),
    ]


def test_binding_errors(book):
    for call, message in binding_cases(book):
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == message
        assert not getattr(caught.value, "__notes__", None)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda book: book.get(Text("ops")), "Argument 'alias' has incorrect type (expected str, got Text)"),
        (lambda book: book._save(Records()), "Argument 'systems' has incorrect type (expected list, got Records)"),
        (lambda book: Fleetbook(None, Records()), "Argument 'builtin_systems' has incorrect type (expected list, got Records)"),
    ],
)
def test_subclasses_of_builtins_are_refused_with_a_note(book, call, message):
    with pytest.raises(TypeError) as caught:
        call(book)
    assert str(caught.value) == message
    assert len(caught.value.__notes__) == 1


def test_every_parameter_can_be_given_by_keyword(book):
    Fleetbook.add_local(self=book, alias="a", system_key="k", url="u", token_endpoint="/t")
    record = Fleetbook.get(self=book, alias="a")
    assert record["token_endpoint"] == "/t"
    assert Fleetbook.list_all(self=book)[-1] is not record  # stored records are read afresh


def test_refused_calls_have_no_effect(tmp_path, book):
    book.add_local("a", "k", "u")
    before = book._path.read_bytes()
    for call in (lambda: book.add_local("b", "k", None), lambda: book.sync_from_ops(None), lambda: book.remove(1)):
        with pytest.raises(TypeError):
            call()
    assert book._path.read_bytes() == before
    with pytest.raises(TypeError):
        Fleetbook(tmp_path / "never", ())
    assert not (tmp_path / "never").exists()


def test_late_binding_of_module_names(monkeypatch, book):
    class Missing(Exception):
        pass

    monkeypatch.setattr(fleetbook, "SystemNotFoundError", Missing)
    with pytest.raises(Missing, match="系统 'nope' 未注册"):
        book.get("nope")

    class LoudJson:
        def dumps(self, value, **options):
            return "[]" if options == {"ensure_ascii": False, "indent": 2} else "wrong"

        def loads(self, text):
            return [{"alias": "from-stand-in", "text": text}]

    monkeypatch.setattr(fleetbook, "json", LoudJson())
    book._save([{"alias": "x"}])
    assert book._path.read_text() == "[]"
    assert book._load() == [{"alias": "from-stand-in", "text": "[]"}]


def test_stat_is_looked_up_at_each_save(monkeypatch, book):
    class Modes:
        S_IRUSR, S_IWUSR, S_IXUSR = 0o400, 0o040, 0o100

    monkeypatch.setattr(fleetbook, "stat", Modes)
    book._save([])
    assert book._path.stat().st_mode & 0o777 == 0o440


def test_path_is_looked_up_at_construction(monkeypatch, tmp_path):
    real_path = fleetbook.Path
    made = []

    def recording_path(value):
        made.append(value)
        return real_path(value)

    monkeypatch.setattr(fleetbook, "Path", recording_path)
    Fleetbook(str(tmp_path / "b"))
    assert made == [str(tmp_path / "b")]


def test_missing_module_name_raises_name_error(monkeypatch, book):
    monkeypatch.delattr(fleetbook, "json")
    with pytest.raises(NameError, match="^name 'json' is not defined$"):
        book._save([])


def test_import_fails_cleanly_without_the_exception_class(run_python):
    result = run_python(
        """
        import sys, types
        import kestrix.auth
        sys.modules["kestrix.auth.exceptions"] = types.ModuleType("kestrix.auth.exceptions")
        try:
            import kestrix.auth.core.fleetbook
        except ImportError as error:
            print(error)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "cannot import name SystemNotFoundError"
