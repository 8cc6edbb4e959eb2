"""系统注册表模块。

管理三类系统来源：
- builtin：内置系统（ops/velisk），代码硬编码，不可删除（铁律9）
- local：用户手动添加的系统，持久化到 systems.json
- ops_sync：从运营系统后端同步的系统列表

系统合并优先级：local/ops_sync > builtin（同别名时用户配置覆盖内置）。
"""

# Twin of kestrix.auth.core.fleetbook. The methods look up `json`, `stat`, `Path` and
# `SystemNotFoundError` in this module's namespace at each use; the standard-library modules of the
# store's write and lock are private handles, as in the native module. Lines ending in
# "# type test" are the exact-type tests of arguments and results (the benchmark can leave them
# out).

from __future__ import annotations

import errno as _errno
import fcntl as _fcntl
import importlib as _importlib
import io as _io
import json
import os as _os
import re as _re
import stat
import stat as _stat
import threading as _threading
import time as _time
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


def _kept_records(records) -> dict:
    """The records that did not come from an earlier synchronisation, one per alias."""
    kept = {}
    for alias, record in _by_alias(records).items():
        if record.get("source") != "ops_sync":
            kept[alias] = record
    return kept


# --- the store file: its write, and the lock of its editors --------------------------------------
# The rules of the store's file live here, apart from the registry's algorithms.


def _open_flags(*flag_names: str) -> int:
    flags = 0
    for flag_name in flag_names:
        flags |= getattr(_os, flag_name, 0)
    return flags


# A new private file; the existing file opened the way a plain write opens it, less the truncation;
# the lock file.
_CREATE_FLAGS = _open_flags("O_WRONLY", "O_CREAT", "O_EXCL", "O_CLOEXEC", "O_BINARY")
_WRITE_FLAGS = _open_flags("O_WRONLY", "O_NOCTTY", "O_CLOEXEC")
_LOCK_FLAGS = _open_flags("O_RDONLY", "O_CLOEXEC", "O_NOFOLLOW", "O_NOCTTY", "O_NONBLOCK")
_LOCK_CREATE_FLAGS = _LOCK_FLAGS | _open_flags("O_CREAT", "O_EXCL")
_LOCK_OPEN_ATTEMPTS = 3
# Errors of creating the lock file that say the directory cannot take a new file at all: the save
# would fail there too, so the edit goes ahead without the lock.
_NO_NEW_FILE = {
    _errno.ENOENT, _errno.ENOTDIR, _errno.EACCES, _errno.EPERM, _errno.EROFS, _errno.ENOSPC,
    _errno.EDQUOT, _errno.ENAMETOOLONG, _errno.ELOOP,
}
_TOKEN_BYTES = 8
_LOCK_WAIT = 10.0
_TEMPORARY_NAME = _re.compile(r"\.(.*)\.[0-9a-f]{16}\.tmp", _re.DOTALL)


def _quietly(action, *args) -> None:
    # Cleanup after a failure: its own errors are dropped, the original failure goes on.
    try:
        action(*args)
    except BaseException:
        pass


def _ignoring_os_errors(action, *args):
    try:
        return action(*args)
    except OSError:
        return None


def _require_text(value) -> None:
    if not isinstance(value, str):
        raise TypeError("expected str, got " + _binder.type_name(value))


def _text_path(path) -> str:
    """os.fspath(path) as text: a bytes path is decoded as os.fsdecode decodes it."""
    location = _os.fspath(path)
    if isinstance(location, bytes):
        location = _os.fsdecode(location)
    _require_text(location)
    return location


def _lock_path_for(target: str) -> str:
    """The hidden sidecar that locks the store whose file resolves to ``target``."""
    directory, name = _os.path.dirname(target), _os.path.basename(target)
    _require_text(name)
    lock_path = _os.path.join(directory, "." + name + ".lock")
    _require_text(lock_path)
    return lock_path


def _native_path(text: str) -> bytes | None:
    """The path in the file-system encoding; None when it cannot be given to the OS."""
    try:
        encoded = _os.fsencode(text)
    except UnicodeError:
        return None
    return None if b"\0" in encoded else encoded


class _Held(_threading.local):
    def __init__(self) -> None:
        self.files: list[tuple[int, int]] = []


# The lock files this thread holds, by (device, inode).
_held = _Held()


def _holds_lock(lock_path: str) -> bool:
    if not _held.files:
        return False
    native = _native_path(lock_path)
    if native is None:
        return False
    try:
        status = _os.stat(native)
    except OSError:
        return False
    return (status.st_dev, status.st_ino) in _held.files


def _give_to_directory_owner(descriptor: int, directory: int | None) -> None:
    # A lock file that root created (this call, with no other name) in another user's directory
    # goes to that user.
    if _os.geteuid() != 0 or directory is None:
        return
    try:
        owner, current = _os.fstat(directory), _os.fstat(descriptor)
    except OSError:
        return
    if current.st_nlink != 1 or (current.st_uid, current.st_gid) == (owner.st_uid, owner.st_gid):
        return
    _ignoring_os_errors(_os.fchown, descriptor, owner.st_uid, owner.st_gid)


def _kind_of(mode: int) -> str:
    if _stat.S_ISLNK(mode):
        return "不是普通文件，而是符号链接"
    if _stat.S_ISDIR(mode):
        return "不是普通文件，而是目录"
    if _stat.S_ISFIFO(mode):
        return "不是普通文件，而是 FIFO"
    if _stat.S_ISSOCK(mode):
        return "不是普通文件，而是套接字"
    if _stat.S_ISCHR(mode) or _stat.S_ISBLK(mode):
        return "不是普通文件，而是设备"
    return "不是普通文件"


class _Unusable(Exception):
    """The lock file cannot be used: ``code`` and, where the OS's text would not say it, ``reason``."""

    def __init__(self, code: int, reason: str | None = None) -> None:
        super().__init__(code, reason)
        self.code, self.reason = code, reason


def _unusable_error(lock_path: str, unusable: _Unusable) -> OSError:
    why = unusable.reason if unusable.reason is not None else _os.strerror(unusable.code)
    return OSError(
        unusable.code,
        "编辑锁不可用（" + why + "）：不加锁的编辑可能覆盖其他编辑已确认的保存，本次编辑未做任何改动",
        lock_path,
    )


def _open_lock_file(native: bytes) -> int | None:
    """The lock file, opened as a stranger's file: not through a link, without blocking, only when
    it is a regular file. None when none can be made (the directory takes no new file); raises
    _Unusable when what is there cannot be used."""
    slash = native.rfind(b"/")
    directory, leaf = None, native
    if slash >= 0:
        try:
            directory = _os.open(native[: max(slash, 1)], _open_flags("O_PATH", "O_DIRECTORY", "O_CLOEXEC"))
            leaf = native[slash + 1 :]
        except OSError:
            pass
    try:
        created, descriptor, error = False, None, None
        for _ in range(_LOCK_OPEN_ATTEMPTS):
            try:
                descriptor = _os.open(leaf, _LOCK_CREATE_FLAGS, 0o600, dir_fd=directory)
                created = True
                break
            except FileExistsError:
                pass
            except OSError as failure:
                if failure.errno in _NO_NEW_FILE:
                    return None
                raise _Unusable(failure.errno) from None
            try:
                descriptor = _os.open(leaf, _LOCK_FLAGS, dir_fd=directory)
                break
            except FileNotFoundError as failure:
                error = failure
            except OSError as failure:
                error = failure
                break
        if descriptor is None:
            try:
                found = _os.stat(leaf, dir_fd=directory, follow_symlinks=False)
            except OSError:
                found = None
            if found is not None and not _stat.S_ISREG(found.st_mode):
                raise _Unusable(error.errno, _kind_of(found.st_mode))
            raise _Unusable(error.errno)
        status = _os.fstat(descriptor)
        if not _stat.S_ISREG(status.st_mode):
            _os.close(descriptor)
            raise _Unusable(_errno.EISDIR if _stat.S_ISDIR(status.st_mode) else _errno.ENOLCK, _kind_of(status.st_mode))
        if created:
            _give_to_directory_owner(descriptor, directory)
        return descriptor
    finally:
        if directory is not None:
            _os.close(directory)


class _EditLock:
    """One editor at a time per store: an exclusive advisory lock on ``.NAME.lock`` beside the file
    that ``book._path`` resolves to, from before the edit's read until after its write. A lock file
    that cannot be used refuses the edit with an OSError naming it; only when none can be made at
    all (the save cannot write there either) does the edit go ahead unlocked. (The native module
    waits in the kernel; the twin polls.)"""

    def __init__(self, book) -> None:
        self._descriptor = None
        self._id = None
        try:
            location = _text_path(book._path)
            lock_path = _lock_path_for(_os.path.realpath(location))
        except (AttributeError, TypeError, ValueError, OSError):
            return
        native = _native_path(lock_path)
        if native is None:
            return
        try:
            descriptor = _open_lock_file(native)
        except _Unusable as unusable:
            raise _unusable_error(lock_path, unusable) from None
        if descriptor is None:
            return
        try:
            try:
                status = _os.fstat(descriptor)
            except OSError as error:
                raise _unusable_error(lock_path, _Unusable(error.errno)) from None
            file_id = (status.st_dev, status.st_ino)
            if file_id in _held.files:
                raise RuntimeError("本线程正在编辑 " + location + "，不可在这次编辑中再次编辑它")
            self._wait(descriptor, lock_path)
            _held.files.append(file_id)
        except BaseException:
            _os.close(descriptor)
            raise
        self._descriptor, self._id, self._generation = descriptor, file_id, _forks.generation

    @staticmethod
    def _wait(descriptor: int, lock_path: str) -> None:
        deadline = _time.monotonic() + _LOCK_WAIT
        pause = 0.001
        while True:
            try:
                _fcntl.flock(descriptor, _fcntl.LOCK_EX | _fcntl.LOCK_NB)
                return
            except OSError as error:
                if error.errno not in (_errno.EWOULDBLOCK, _errno.EAGAIN, _errno.EINTR):
                    raise _unusable_error(lock_path, _Unusable(error.errno)) from None
            _time.sleep(pause)
            if _time.monotonic() >= deadline:
                raise TimeoutError(
                    _errno.ETIMEDOUT, "等待编辑锁超时：另一个进程或线程正在编辑 systems.json", lock_path
                )
            pause = min(pause * 2, 0.008)

    def __enter__(self) -> "_EditLock":
        return self

    def __exit__(self, *exc_info) -> None:
        if self._descriptor is None:
            return
        # In a child forked during the edit the lock is the parent's: the child only closes its copy.
        if self._generation == _forks.generation:
            files = _held.files
            for index in range(len(files) - 1, -1, -1):
                if files[index] == self._id:
                    del files[index]
                    break
            _fcntl.flock(self._descriptor, _fcntl.LOCK_UN)
        _os.close(self._descriptor)


class _Forks:
    generation = 0


_forks = _Forks()


def _forget_parents_locks() -> None:
    _held.files = []
    _forks.generation += 1


_os.register_at_fork(after_in_child=_forget_parents_locks)


def _remove_stale_temporaries(target: str) -> None:
    """Temporary files of earlier saves that were killed before their rename; only a save that
    holds the store's lock removes them."""
    directory, name = _os.path.dirname(target), _os.path.basename(target)
    _require_text(name)
    entries = _ignoring_os_errors(_os.listdir, directory)
    if entries is None:
        return
    for entry in entries:
        match = _TEMPORARY_NAME.fullmatch(entry) if isinstance(entry, str) else None
        if match is not None and match.group(1) == name:
            _ignoring_os_errors(_os.unlink, _os.path.join(directory, entry))


def _keep_owner(descriptor: int, previous) -> None:
    # The new file gets the old file's owner and group where the process may give them.
    fchown = getattr(_os, "fchown", None)
    if fchown is None:
        return
    uid, gid = previous.st_uid, previous.st_gid
    fresh = _os.fstat(descriptor)
    same_user, same_group = uid == fresh.st_uid, gid == fresh.st_gid
    if same_user and same_group:
        return
    try:
        fchown(descriptor, uid, gid)
        return
    except OSError:
        pass
    if not same_group:
        _ignoring_os_errors(fchown, descriptor, -1, gid)


def _owner_of_new_store(target: str):
    """The status of the directory that is to hold a new store when the process is not its owner
    (root adding to another user's directory): the new file gets that owner where it may."""
    geteuid = getattr(_os, "geteuid", None)
    if geteuid is None:
        return None
    status = _ignoring_os_errors(_os.stat, _os.path.dirname(target))
    if status is None:
        return None
    if geteuid() == status.st_uid:
        return None
    return status


def _write_atomically(location: str, text: str, mode) -> None:
    """Readers see the old file or the new one, never a cut-off one: the text goes to a new private
    file beside the target (created with ``mode``, flushed and synced), which is renamed over the
    target. A symbolic link stays a link; its target is what gets replaced. A store the process may
    not write is refused as a plain write refuses it."""
    target = _os.path.realpath(location)
    try:
        previous = _os.stat(location)
    except FileNotFoundError:
        previous = None
    if previous is not None and _stat.S_ISREG(previous.st_mode):
        _os.close(_os.open(location, _WRITE_FLAGS))
    if _holds_lock(_lock_path_for(target)):
        _remove_stale_temporaries(target)
    owner = previous if previous is not None else _owner_of_new_store(target)
    directory, name = _os.path.dirname(target), _os.path.basename(target)
    _require_text(name)
    token = _os.urandom(_TOKEN_BYTES).hex()
    _require_text(token)
    temporary = _os.path.join(directory, "." + name + "." + token + ".tmp")
    descriptor = _os.open(temporary, _CREATE_FLAGS, mode)
    try:
        try:
            handle = _io.open(descriptor, "w")
        except BaseException:
            _quietly(_os.close, descriptor)
            raise
        try:
            if owner is not None:
                _keep_owner(descriptor, owner)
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


def _name_the_store(error: BaseException, path, head: str) -> None:
    """Adds the note "<head><path> 时出错" to an error that does not name the store file itself
    (one that names only a temporary file, or none at all)."""
    try:
        store = str(path)
        for attribute in ("filename", "filename2"):
            named = getattr(error, attribute, None)
            if type(named) is str and named == store:
                return
        error.add_note(head + store + " 时出错")
    except BaseException:
        pass


def _reading_records(book, action, *args):
    """``action(*args)`` over the records ``book._load()`` returned: the TypeError or KeyError of a
    store that is not a list of records with an alias names the store as the errors of ``_load``
    do."""
    try:
        return action(*args)
    except (TypeError, KeyError) as error:
        try:
            path = book._path
        except BaseException:
            path = None
            unnamed = True
        else:
            unnamed = False
        if not unnamed:
            _name_the_store(error, path, "读取 ")
        raise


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
        try:
            records = loads(path.read_text())
            if records is not None and type(records) is not list: raise _unexpected("list", records)  # type test
        except BaseException as error:
            _name_the_store(error, path, "读取 ")
            raise
        return records

    @_method
    def _save(self, systems: list):
        """将系统列表持久化到 systems.json。"""
        if type(systems) is not list: raise _refused("systems", list, systems)  # type test
        # Serialised before anything is touched, so a value json cannot write changes nothing.
        text = json.dumps(systems, ensure_ascii=False, indent=2)
        # Everything the save needs of `_path` is looked up before the first byte is written.
        path = self._path
        path.write_text
        chmod = path.chmod
        location = _text_path(path)
        mode = stat.S_IRUSR | stat.S_IWUSR
        try:
            _write_atomically(location, text, mode)
            chmod(mode)
        except BaseException as error:
            _name_the_store(error, location, "保存 ")
            raise

    @_method
    def list_all(self) -> list:
        """返回所有系统（内置 + 用户配置），同别名时用户配置覆盖内置。"""
        records = self._load()
        stored = _reading_records(self, _by_alias, records)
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
        with _EditLock(self):
            records = self._load()
            kept = _reading_records(self, _without, records, alias)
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
        with _EditLock(self):
            records = self._load()
            kept = _reading_records(self, _without, records, alias)
            self._save(kept)

    @_method
    def sync_from_ops(self, ops_systems: list):
        """从运营系统后端同步系统列表。

        合并策略：
        - 保留所有非 ops_sync 来源的系统（builtin/local 不受影响）
        - ops_sync 来源的系统以远端最新数据全量替换
        """
        if type(ops_systems) is not list: raise _refused("ops_systems", list, ops_systems)  # type test
        with _EditLock(self):
            records = self._load()
            kept = _reading_records(self, _kept_records, records)
            # Local records keep precedence; among delivered records the first of an alias wins.
            for record in ops_systems:
                alias = record["alias"]
                if alias not in kept:
                    kept[alias] = {**record, "source": "ops_sync"}
            records = list(kept.values())
            self._save(records)
