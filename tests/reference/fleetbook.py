"""系统注册表模块。

管理三类系统来源：
- builtin：内置系统（ops/velisk），代码硬编码，不可删除（铁律9）
- local：用户手动添加的系统，持久化到 systems.json
- ops_sync：从运营系统后端同步的系统列表

系统合并优先级：local/ops_sync > builtin（同别名时用户配置覆盖内置）。
"""

# Twin of kestrix.auth.core.fleetbook. The methods look up `json`, `stat`, `Path` and
# `SystemNotFoundError` in this module's namespace at each use; the standard-library modules of the
# atomic save are private handles, as in the native module. Lines ending in "# type test" are the
# exact-type tests of arguments and results (the benchmark can leave them out).

from __future__ import annotations

import importlib as _importlib
import io as _io
import json
import os as _os
import stat
from pathlib import Path

from kestrix.auth.exceptions import SystemNotFoundError

from . import binder as _binder

_method = _binder.functions_of("kestrix.auth.core.fleetbook")
_refused = _binder.refused
_unexpected = _binder.unexpected


def _import_from(module: str, name: str):
    """``from module import name``, with the short message the package uses for a missing name."""
    imported = _importlib.import_module(module)
    try:
        return getattr(imported, name)
    except AttributeError:
        pass
    raise ImportError("cannot import name " + name)


def _by_alias(records) -> dict:
    by_alias = {}
    for record in records:
        by_alias[record["alias"]] = record
    return by_alias


def _without(records, alias) -> list:
    return [record for record in records if record["alias"] != alias]


# --- the write of systems.json ---------------------------------------------------------------------
# One function, so that the rules of the store's write can be followed in one place.

_CREATE_FLAGS = 0
for _flag in ("O_WRONLY", "O_CREAT", "O_EXCL", "O_CLOEXEC", "O_BINARY"):
    _CREATE_FLAGS |= getattr(_os, _flag, 0)
del _flag


def _quietly(action, *args) -> None:
    # Cleanup after a failure: its own errors are dropped, the original failure goes on.
    try:
        action(*args)
    except BaseException:
        pass


def _write_systems_file(path, text: str, mode) -> None:
    """Replaces the file at ``path`` by ``text`` and gives it ``mode``.

    Readers see the old file or the new one, never a cut-off one: the text goes to a new private
    file beside the target (created with ``mode``, flushed and synced), which is renamed over the
    target. A symbolic link stays a link; its target is what gets replaced. The chmod method is
    fetched first, so a path without one changes nothing.
    """
    chmod = path.chmod
    target = _os.path.realpath(_os.fspath(path))
    directory, name = _os.path.dirname(target), _os.path.basename(target)
    temporary = _os.path.join(directory, "." + name + "." + _os.urandom(8).hex() + ".tmp")
    descriptor = _os.open(temporary, _CREATE_FLAGS, mode)
    try:
        try:
            handle = _io.open(descriptor, "w")
        except BaseException:
            _quietly(_os.close, descriptor)
            raise
        try:
            handle.write(text)
            handle.flush()
            _os.fsync(descriptor)
        except BaseException:
            _quietly(handle.close)
            raise
        handle.close()
        _os.replace(temporary, target)
    except BaseException:
        _quietly(_os.unlink, temporary)
        raise
    chmod(mode)


class Fleetbook:
    """系统注册表，管理内置、本地和远端同步的系统实例。"""

    __module__ = "kestrix.auth.core.fleetbook"

    @_method
    def __init__(self, base_dir: Path | None = None, builtin_systems: list | None = None):
        """
        Args:
            base_dir: 配置存储目录，默认使用 CONFIG_DIR（~/.config/kestrix/）
            builtin_systems: 内置系统列表（由 auth/config 的 get_builtin_systems() 提供）
        """
        if builtin_systems is not None and type(builtin_systems) is not list: raise _refused("builtin_systems", list, builtin_systems)  # type test
        config_dir = _import_from("kestrix.config", "CONFIG_DIR")
        base = Path(base_dir if base_dir else config_dir)
        base.mkdir(parents=True, exist_ok=True)
        if base_dir is not None:
            base.chmod(stat.S_IRUSR | stat.S_IWUSR | stat.S_IXUSR)
        self._path = base / "systems.json"
        builtin = _by_alias(builtin_systems) if builtin_systems else {}
        self._builtin = builtin

    @_method
    def _load(self) -> list:
        """从 systems.json 加载用户自定义和远端同步的系统列表。"""
        path = self._path
        if not path.exists():
            return []
        loads = json.loads
        records = loads(path.read_text())
        if records is not None and type(records) is not list: raise _unexpected("list", records)  # type test
        return records

    @_method
    def _save(self, systems: list):
        """将系统列表持久化到 systems.json。"""
        if type(systems) is not list: raise _refused("systems", list, systems)  # type test
        # Serialised before anything is touched, so a value json cannot write changes nothing.
        text = json.dumps(systems, ensure_ascii=False, indent=2)
        mode = stat.S_IRUSR | stat.S_IWUSR
        _write_systems_file(self._path, text, mode)

    @_method
    def list_all(self) -> list:
        """返回所有系统（内置 + 用户配置），同别名时用户配置覆盖内置。"""
        stored = _by_alias(self._load())
        builtin = self._builtin
        try:
            merged = {**builtin}
        except TypeError as error:
            # The message of a call's ** unpacking rather than that of a dict display's.
            if error.args != (f"'{_binder.type_name(builtin)}' object is not a mapping",):
                raise
            not_a_mapping = True
        else:
            not_a_mapping = False
        if not_a_mapping:
            raise TypeError(
                "argument after ** must be a mapping, not " + _binder.type_name(builtin)
            )
        merged.update(stored)
        return list(merged.values())

    @_method
    def get(self, alias: str) -> dict:
        """按别名查找系统，找不到则抛出 SystemNotFoundError。"""
        if type(alias) is not str: raise _refused("alias", str, alias)  # type test
        for record in self.list_all():
            if record["alias"] == alias:
                if record is not None and type(record) is not dict: raise _unexpected("dict", record)  # type test
                return record
        raise SystemNotFoundError("系统 '" + alias + "' 未注册")

    @_method
    def add_local(
        self,
        alias: str,
        system_key: str,
        url: str,
        token_endpoint: str = "/api/auth/cli-token",
    ):
        """添加或更新用户自定义系统（source=local）。

        如果同别名已存在，执行替换（upsert 语义）。
        """
        if type(alias) is not str: raise _refused("alias", str, alias)  # type test
        if type(system_key) is not str: raise _refused("system_key", str, system_key)  # type test
        if type(url) is not str: raise _refused("url", str, url)  # type test
        if type(token_endpoint) is not str: raise _refused("token_endpoint", str, token_endpoint)  # type test
        kept = _without(self._load(), alias)
        kept.append(
            {
                "alias": alias,
                "system_key": system_key,
                "url": url,
                "token_endpoint": token_endpoint,
                "source": "local",
            }
        )
        self._save(kept)

    @_method
    def remove(self, alias: str):
        """移除系统（仅限 local 类型，内置系统受保护不可删除）。"""
        if type(alias) is not str: raise _refused("alias", str, alias)  # type test
        if alias in self._builtin:
            raise SystemNotFoundError("内置系统 '" + alias + "' 不可删除")
        kept = _without(self._load(), alias)
        self._save(kept)

    @_method
    def sync_from_ops(self, ops_systems: list):
        """从运营系统后端同步系统列表。

        合并策略：
        - 保留所有非 ops_sync 来源的系统（builtin/local 不受影响）
        - ops_sync 来源的系统以远端最新数据全量替换
        """
        if type(ops_systems) is not list: raise _refused("ops_systems", list, ops_systems)  # type test
        existing = _by_alias(self._load())
        kept = {}
        for alias, record in existing.items():
            if record.get("source") != "ops_sync":
                kept[alias] = record
        # Local records keep precedence; among delivered records the first of an alias wins.
        for record in ops_systems:
            alias = record["alias"]
            if alias not in kept:
                kept[alias] = {**record, "source": "ops_sync"}
        records = list(kept.values())
        self._save(records)
