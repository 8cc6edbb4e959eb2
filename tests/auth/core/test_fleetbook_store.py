"""Construction of a Fleetbook and its store, systems.json, including the atomic save."""

import errno
import json
import os
import pathlib
import signal
import stat
import subprocess
import sys
import textwrap
import time

import pytest
from helpers.stores import LOCK_NAME, no_space_left

import kestrix.config
from kestrix.auth.core import fleetbook
from kestrix.auth.core.fleetbook import Fleetbook


def mode_of(path):
    return path.stat().st_mode & 0o777


class TestConstruction:
    def test_defaults_to_config_dir_and_leaves_its_mode(self, config_dir):
        book = Fleetbook()
        assert config_dir.is_dir()
        assert book._path == config_dir / "systems.json"
        assert not book._path.exists()
        assert mode_of(config_dir) == 0o777 & ~current_umask()
        assert vars(book) == {"_path": config_dir / "systems.json", "_builtin": {}}

    def test_base_dir_is_created_with_owner_only_mode(self, tmp_path):
        base = tmp_path / "a" / "b"
        book = Fleetbook(base)
        assert mode_of(base) == 0o700
        assert book._path == base / "systems.json"
        assert isinstance(book._path, fleetbook.Path)

    def test_false_base_dir_uses_config_dir_but_still_restricts_it(self, config_dir):
        book = Fleetbook("")
        assert book._path == config_dir / "systems.json"
        assert mode_of(config_dir) == 0o700

    def test_config_dir_is_read_at_every_construction(self, tmp_path, monkeypatch):
        for name in ("first", "second"):
            monkeypatch.setattr(kestrix.config, "CONFIG_DIR", str(tmp_path / name))
            assert Fleetbook()._path == tmp_path / name / "systems.json"

    def test_missing_config_dir_name(self, monkeypatch):
        monkeypatch.delattr(kestrix.config, "CONFIG_DIR")
        book = Fleetbook.__new__(Fleetbook)
        with pytest.raises(ImportError, match="^cannot import name CONFIG_DIR$"):
            book.__init__()
        assert vars(book) == {}

    def test_builtin_records_keyed_by_alias_later_wins_first_position(self, tmp_path):
        first, other, again = {"alias": "a", "n": 1}, {"alias": "b"}, {"alias": "a", "n": 2}
        book = Fleetbook(tmp_path, [first, other, again])
        assert list(book._builtin) == ["a", "b"]
        assert book._builtin["a"] is again and book._builtin["b"] is other

    def test_builtin_record_without_alias(self, tmp_path):
        book = Fleetbook.__new__(Fleetbook)
        with pytest.raises(KeyError, match="alias"):
            book.__init__(tmp_path / "x", [{"url": "u"}])
        assert (tmp_path / "x").is_dir()
        assert "_path" in vars(book) and "_builtin" not in vars(book)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class TestLoad:
    @pytest.mark.parametrize(
        "text, expected",
        [(None, []), ("[]", []), ("null", None), ('[{"alias": "x"}]', [{"alias": "x"}])],
    )
    def test_results(self, book, text, expected):
        if text is not None:
            book._path.write_text(text)
        assert book._load() == expected

    @pytest.mark.parametrize(
        "text, error, message",
        [
            ("{}", TypeError, "Expected list, got dict"),
            ('"x"', TypeError, "Expected list, got str"),
            ("[", json.JSONDecodeError, None),
        ],
    )
    def test_errors(self, book, text, error, message):
        book._path.write_text(text)
        with pytest.raises(error) as caught:
            book._load()
        if message:
            assert str(caught.value) == message
        assert book._path.read_text() == text


class TestSave:
    def test_empty_list(self, book):
        book._save([])
        assert book._path.read_bytes() == b"[]"
        assert mode_of(book._path) == 0o600

    def test_text_is_indented_unescaped_and_keeps_key_order(self, book):
        records = [{"url": "https://x", "alias": "生产", "n": [1, {"k": None}]}]
        book._save(records)
        text = book._path.read_text(encoding="utf-8")
        assert text == json.dumps(records, ensure_ascii=False, indent=2)
        assert '"alias": "生产"' in text and not text.endswith("\n")

    def test_existing_file_mode_is_restricted_again(self, book):
        book._path.write_text("[]")
        book._path.chmod(0o644)
        book._save([{"alias": "a"}])
        assert mode_of(book._path) == 0o600


def leftovers(directory):
    return sorted(name for name in os.listdir(directory) if name != "systems.json")


class TestAtomicSave:
    """A failed save leaves the previous file whole and no temporary file behind."""

    @pytest.fixture
    def saved(self, book):
        book._save([{"alias": "kept", "source": "local"}])
        return book, book._path.read_bytes()

    def test_serialisation_failure_touches_nothing(self, saved):
        book, before = saved
        with pytest.raises(TypeError):
            book._save([{"alias": object()}])
        assert book._path.read_bytes() == before
        assert leftovers(book._path.parent) == []

    @pytest.mark.parametrize("failing", ["fsync", "replace"])
    def test_failure_before_the_rename_keeps_the_previous_file(self, saved, monkeypatch, failing):
        book, before = saved

        def broken(*args):
            raise OSError(28, "No space left on device")

        monkeypatch.setattr(os, failing, broken)
        with pytest.raises(OSError, match="No space left"):
            book._save([{"alias": "new"}])
        assert book._path.read_bytes() == before
        assert leftovers(book._path.parent) == []

    def test_write_error_of_the_text_file(self, saved, monkeypatch):
        book, before = saved
        import io

        real_open = io.open

        class FailingFile:
            def __init__(self, *args, **kwargs):
                self.file = real_open(*args, **kwargs)

            def write(self, text):
                self.file.write(text[:5])
                raise OSError(5, "Input/output error")

            def __getattr__(self, name):
                return getattr(self.file, name)

        with monkeypatch.context() as patch, pytest.raises(OSError, match="Input/output error"):
            patch.setattr(io, "open", FailingFile)
            book._save([{"alias": "new"}])
        assert book._path.read_bytes() == before
        assert leftovers(book._path.parent) == []

    def test_text_the_default_encoding_cannot_represent(self, saved):
        book, before = saved
        # In a process whose default text encoding is ASCII, the Chinese text cannot be written.
        script = textwrap.dedent(
            f"""
            import locale, sys
            from kestrix.auth.core.fleetbook import Fleetbook
            assert locale.getencoding().lower() in ("ascii", "ansi_x3.4-1968"), locale.getencoding()
            book = Fleetbook({str(book._path.parent)!r})
            try:
                book._save([{{"alias": "\\u751f\\u4ea7"}}])
            except UnicodeEncodeError:
                sys.exit(0)
            sys.exit(1)
            """
        )
        environment = dict(os.environ, LC_ALL="C", LANG="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0")
        subprocess.run([sys.executable, "-c", script], check=True, env=environment)
        assert book._path.read_bytes() == before
        assert leftovers(book._path.parent) == []

    def test_file_size_limit_acts_like_a_full_disk(self, saved):
        book, before = saved
        script = textwrap.dedent(
            f"""
            import resource, signal, sys
            from kestrix.auth.core.fleetbook import Fleetbook
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            book = Fleetbook({str(book._path.parent)!r})
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
            try:
                book._save([{{"alias": "x" * 100_000}}])
            except OSError:
                sys.exit(0)
            sys.exit(1)
            """
        )
        subprocess.run([sys.executable, "-c", script], check=True)
        assert book._path.read_bytes() == before
        assert leftovers(book._path.parent) == []

    def test_new_file_is_private_from_the_start(self, book, monkeypatch):
        seen = []
        real_replace = os.replace

        def checking_replace(source, target):
            seen.append(os.stat(source).st_mode & 0o777)
            real_replace(source, target)

        monkeypatch.setattr(os, "replace", checking_replace)
        old_mask = os.umask(0)
        try:
            book._save([])
        finally:
            os.umask(old_mask)
        assert seen == [0o600]
        assert mode_of(book._path) == 0o600

    def test_symlinked_store_stays_a_link(self, tmp_path, book):
        real = tmp_path / "elsewhere" / "real.json"
        real.parent.mkdir()
        real.write_text("[]")
        book._path.symlink_to(real)
        book._save([{"alias": "through-link"}])
        assert book._path.is_symlink()
        assert json.loads(real.read_text()) == [{"alias": "through-link"}]
        assert mode_of(real) == 0o600
        assert leftovers(book._path.parent) == [] and os.listdir(real.parent) == ["real.json"]

    def test_killed_writer_always_leaves_a_loadable_file(self, tmp_path):
        base = tmp_path / "store"
        Fleetbook(base)._save([])
        script = textwrap.dedent(
            f"""
            import sys
            from kestrix.auth.core.fleetbook import Fleetbook
            book = Fleetbook({str(base)!r})
            records = [[{{"alias": f"a{{i}}", "url": "u" * 200}} for i in range(size)] for size in (50, 3000)]
            print("ready", flush=True)
            turn = 0
            while True:
                book._save(records[turn % 2])
                turn += 1
            """
        )
        for delay in (0.05, 0.11, 0.17, 0.23, 0.31):
            writer = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE)
            assert writer.stdout.readline().strip() == b"ready"
            time.sleep(delay)
            writer.send_signal(signal.SIGKILL)
            writer.wait()
            writer.stdout.close()
            records = Fleetbook(base)._load()
            assert len(records) in (0, 50, 3000)
        # A killed writer may leave its temporary file, never a damaged store; the next edit, which
        # holds the store's lock, clears what killed writers left.
        assert all(name.endswith(".tmp") for name in leftovers(base))
        Fleetbook(base).remove("a0")
        assert leftovers(base) == [LOCK_NAME]


def owner_of(path):
    status = os.stat(path)
    return status.st_uid, status.st_gid


EDITS = {
    "add_local": lambda book: book.add_local("a", "k", "u"),
    "remove": lambda book: book.remove("a"),
    "sync_from_ops": lambda book: book.sync_from_ops([{"alias": "s"}]),
    "_save": lambda book: book._save([{"alias": "a"}]),
}


# An owner that is not the test process's, for giving files away as root.
OTHER_OWNER = (4321, 4322)
running_as_root = hasattr(os, "geteuid") and os.geteuid() == 0


@pytest.mark.skipif(not running_as_root, reason="only root can give files to another user")
class TestOwnership:
    """An edit by root keeps the user's store the user's."""

    def test_edit_keeps_owner_and_group_of_the_store(self, book):
        book.add_local("a", "k", "u")
        os.chown(book._path, *OTHER_OWNER)
        book.add_local("b", "k", "u")
        book.sync_from_ops([{"alias": "s"}])
        book.remove("a")
        assert owner_of(book._path) == OTHER_OWNER
        assert mode_of(book._path) == 0o600
        assert [r["alias"] for r in book._load()] == ["b", "s"]

    def test_store_behind_a_link_keeps_its_owner(self, tmp_path, book):
        real = tmp_path / "elsewhere" / "real.json"
        real.parent.mkdir()
        real.write_text("[]")
        os.chown(real, *OTHER_OWNER)
        book._path.symlink_to(real)
        book.add_local("a", "k", "u")
        assert owner_of(real) == OTHER_OWNER and book._path.is_symlink()

    @pytest.mark.parametrize("edit", EDITS.values(), ids=EDITS.keys())
    def test_new_store_and_lock_file_belong_to_the_directory_owner(self, book, edit):
        """Root's first write into a user's directory leaves a store its owner can read."""
        os.chown(book._path.parent, *OTHER_OWNER)
        edit(book)
        assert owner_of(book._path) == OTHER_OWNER and mode_of(book._path) == 0o600
        if (book._path.parent / LOCK_NAME).exists():
            assert owner_of(book._path.parent / LOCK_NAME) == OTHER_OWNER
        # Once the store exists, it keeps its owner, whoever writes it.
        os.chown(book._path, os.geteuid(), os.getegid())
        book.add_local("b", "k", "u")
        assert owner_of(book._path) == (os.geteuid(), os.getegid())

    def test_new_store_in_roots_own_directory_stays_roots(self, book):
        book.add_local("a", "k", "u")
        assert owner_of(book._path) == (os.geteuid(), os.getegid())

    @pytest.mark.parametrize("planted", ["hard link", "existing file"])
    def test_lock_file_that_root_did_not_create_keeps_its_owner(self, tmp_path, book, planted):
        """A user who owns the directory may put a hard link to one of root's files at the lock
        file's name; an edit by root must not hand that file over."""
        os.chown(book._path.parent, *OTHER_OWNER)
        lock = book._path.parent / LOCK_NAME
        if planted == "hard link":
            roots = tmp_path / "roots-file"
            roots.write_text("secret")
            os.link(roots, lock)
        else:
            lock.write_text("")
        book.add_local("a", "k", "u")
        assert owner_of(lock) == (os.geteuid(), os.getegid())
        assert [r["alias"] for r in book._load()] == ["a"]


def check_unwritable_store(base):
    """An edit of a store the process may not write fails as a plain write would, and changes
    nothing."""
    book = Fleetbook(base)
    book.add_local("a", "k", "u")
    os.chmod(book._path, 0o400)
    before = book._path.read_bytes()
    edits = [
        lambda: book.add_local("b", "k", "u"),
        lambda: book.remove("a"),
        lambda: book.sync_from_ops([]),
        lambda: book._save([]),
    ]
    for edit in edits:
        with pytest.raises(PermissionError) as caught:
            edit()
        assert caught.value.filename == str(book._path)
        assert book._path.read_bytes() == before
        assert mode_of(book._path) == 0o400
        assert leftovers(book._path.parent) == [LOCK_NAME]
    os.chmod(book._path, 0o600)
    book.add_local("b", "k", "u")
    assert [r["alias"] for r in book._load()] == ["a", "b"]


UNPRIVILEGED = 65534  # the customary "nobody"


def run_unprivileged(check, prepare=lambda top: None):
    """Runs ``check(top)`` in a forked child, as an unprivileged user when the tests run as root,
    on a fresh directory ``top`` of that user's (after ``prepare(top)``, run with the test's own
    rights); fails with the child's traceback."""
    import shutil
    import tempfile

    if running_as_root:
        # Root may write any file: the check runs in a child that has dropped to an unprivileged
        # user, in a directory of that user's outside the test's root-only temporary tree.
        if not os.stat(tempfile.gettempdir()).st_mode & stat.S_IXOTH:
            pytest.skip("the temporary directory cannot be reached by an unprivileged user")
    top = pathlib.Path(tempfile.mkdtemp(prefix="fleetbook-"))
    try:
        if running_as_root:
            os.chown(top, UNPRIVILEGED, UNPRIVILEGED)
        prepare(top)
        reading, writing = os.pipe()
        child = os.fork()
        if child == 0:  # pragma: no cover - the child reports through the pipe
            status = 1
            try:
                os.close(reading)
                if running_as_root:
                    os.setgroups([])
                    os.setgid(UNPRIVILEGED)
                    os.setuid(UNPRIVILEGED)
                check(top)
                status = 0
            except BaseException:
                import traceback

                os.write(writing, traceback.format_exc().encode())
            finally:
                os._exit(status)
        os.close(writing)
        with os.fdopen(reading, "rb") as report:
            failure = report.read().decode()
        _, status = os.waitpid(child, 0)
    finally:
        shutil.rmtree(top)
    assert failure == "" and os.waitstatus_to_exitcode(status) == 0, failure


@pytest.mark.skipif(not hasattr(os, "fork"), reason="runs the check in a forked child")
def test_store_without_write_permission_is_refused():
    run_unprivileged(lambda top: check_unwritable_store(top / "store"))


def lock_file_of_another_user(top):
    """A store directory of the (unprivileged) user, with a lock file the user may not open."""
    store = top / "store"
    store.mkdir()
    (store / LOCK_NAME).write_text("")
    (store / LOCK_NAME).chmod(0o600 if running_as_root else 0)
    if running_as_root:
        os.chown(store, UNPRIVILEGED, UNPRIVILEGED)


def check_lock_file_of_another_user(top):
    book = Fleetbook(top / "store")
    for edit in EDITS.values():
        if edit is EDITS["_save"]:
            continue
        with pytest.raises(PermissionError) as caught:
            edit(book)
        assert caught.value.filename == str(book._path.parent / LOCK_NAME)
        assert "编辑锁不可用" in str(caught.value)
        assert not book._path.exists()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="runs the check in a forked child")
def test_lock_file_the_user_may_not_open_refuses_the_edit():
    """Edits without the lock would lose other editors' confirmed saves: a lock file that cannot
    be opened stops the edit with an error naming it, instead of a silent edit without the lock."""
    run_unprivileged(check_lock_file_of_another_user, prepare=lock_file_of_another_user)


def check_read_only_directory(top):
    book = Fleetbook(top / "store")
    book._path.parent.chmod(0o500)
    for edit in EDITS.values():
        with pytest.raises(PermissionError) as caught:
            edit(book)
        assert caught.value.__notes__ == [f"保存 {book._path} 时出错"]
    assert os.listdir(book._path.parent) == []


@pytest.mark.skipif(not hasattr(os, "fork"), reason="runs the check in a forked child")
def test_read_only_directory_fails_at_the_save_as_without_the_lock():
    """Where no lock file can be made at all, the save cannot write either: the edit fails at the
    save, naming the store, and leaves nothing behind."""
    run_unprivileged(check_read_only_directory)


class TestLinks:
    @pytest.mark.parametrize("edit", EDITS.values(), ids=EDITS.keys())
    @pytest.mark.parametrize("loop", [["systems.json"], ["other", "systems.json"]], ids=["self", "pair"])
    def test_link_loop_is_an_error_and_stays(self, book, edit, loop):
        links = [book._path] + [book._path.parent / name for name in loop[:-1]]
        for link, target in zip(links, loop):
            link.symlink_to(target)
        assert book._load() == []  # a link that cannot be resolved reads as no file
        with pytest.raises(OSError) as caught:
            edit(book)
        assert caught.value.errno == errno.ELOOP
        assert caught.value.filename == str(book._path)
        assert book._path.is_symlink() and os.readlink(book._path) == loop[0]
        assert all(name in (LOCK_NAME, "systems.json", "other") for name in os.listdir(book._path.parent))

    @pytest.mark.parametrize("edit", EDITS.values(), ids=EDITS.keys())
    def test_dangling_link_gets_its_target_created(self, book, edit):
        book._path.symlink_to("real.json")
        edit(book)
        assert book._path.is_symlink() and os.readlink(book._path) == "real.json"
        real = book._path.parent / "real.json"
        assert json.loads(real.read_text()) == book._load() and mode_of(real) == 0o600


def plant(directory, names):
    for name in names:
        (directory / name).write_text("partial")


STALE = [".systems.json.0123456789abcdef.tmp", ".systems.json.fedcba9876543210.tmp"]
NOT_OURS = [
    ".systems.json.0123456789ABCDEF.tmp",
    ".systems.json.backup.tmp",
    ".systems.json.0123456789abcdef.tmp.keep",
    ".other.json.0123456789abcdef.tmp",
    "systems.json.0123456789abcdef.tmp",
    "notes.txt",
]


class TestStaleTemporaries:
    """Temporary files of killed saves are removed by the next edit, which holds the lock; a save
    outside an edit cannot know whether another writer is still using one, and leaves them."""

    @pytest.mark.parametrize("edit", [EDITS[name] for name in ("add_local", "remove", "sync_from_ops")])
    def test_edit_clears_them(self, book, edit):
        book._save([])
        plant(book._path.parent, STALE + NOT_OURS)
        edit(book)
        assert leftovers(book._path.parent) == sorted(NOT_OURS + [LOCK_NAME])

    def test_save_outside_an_edit_leaves_them(self, book):
        book._save([])
        plant(book._path.parent, STALE)
        book._save([{"alias": "a"}])
        assert leftovers(book._path.parent) == sorted(STALE)

    def test_behind_a_link_they_are_cleared_beside_the_target(self, tmp_path, book):
        real = tmp_path / "elsewhere" / "real.json"
        real.parent.mkdir()
        real.write_text("[]")
        book._path.symlink_to(real)
        stale = ".real.json.0123456789abcdef.tmp"
        plant(real.parent, [stale, STALE[0]])
        book.add_local("a", "k", "u")
        assert sorted(os.listdir(real.parent)) == sorted([".real.json.lock", STALE[0], "real.json"])


def fail_fsync(monkeypatch, book):
    monkeypatch.setattr(os, "fsync", no_space_left)


def fail_temporary_open(monkeypatch, book):
    real_open = os.open

    def refusing(path, *args, **kwargs):
        if str(path).endswith(".tmp"):
            raise PermissionError(13, "Permission denied", path)
        return real_open(path, *args, **kwargs)

    monkeypatch.setattr(os, "open", refusing)


class TestNotes:
    """An error that names only a temporary file, or no file, carries a note naming the store."""

    @pytest.mark.parametrize(
        "content, error",
        [
            (b"[", json.JSONDecodeError),
            (b'["\xff\xfe"]', UnicodeDecodeError),
            (b"{}", TypeError),
        ],
    )
    def test_load_errors_without_a_file_name(self, book, content, error):
        book._path.write_bytes(content)
        for operation in (book._load, book.list_all, lambda: book.add_local("a", "k", "u")):
            with pytest.raises(error) as caught:
                operation()
            assert caught.value.__notes__ == [f"读取 {book._path} 时出错"]
        assert book._path.read_bytes() == content

    @pytest.mark.parametrize(
        "content, error",
        [
            (b"[1, 2]", TypeError),
            (b"[[[]]]", TypeError),
            (b'["alias"]', TypeError),
            (b"null", TypeError),
            (b'[{"url": "no alias"}]', KeyError),
        ],
    )
    def test_store_that_is_not_a_list_of_records(self, book, content, error):
        """The records' own errors (an item that is not an object, a missing alias) name the store
        like the errors of reading it."""
        book._path.write_bytes(content)
        operations = {
            "list_all": book.list_all,
            "get": lambda: book.get("a"),
            "add_local": lambda: book.add_local("a", "k", "u"),
            "remove": lambda: book.remove("a"),
            "sync_from_ops": lambda: book.sync_from_ops([{"alias": "s"}]),
        }
        for name, operation in operations.items():
            with pytest.raises(error) as caught:
                operation()
            assert caught.value.__notes__ == [f"读取 {book._path} 时出错"], name
        assert book._path.read_bytes() == content

    @pytest.mark.parametrize("breaking", [fail_fsync, fail_temporary_open])
    def test_save_errors_naming_no_file_or_the_temporary_file(self, book, monkeypatch, breaking):
        book._save([])
        breaking(monkeypatch, book)
        for operation in (lambda: book._save([{"alias": "a"}]), lambda: book.add_local("a", "k", "u")):
            with pytest.raises(OSError) as caught:
                operation()
            assert caught.value.__notes__ == [f"保存 {book._path} 时出错"]
            assert str(book._path) not in str(caught.value)
        assert book._path.read_text() == "[]"

    def test_errors_that_name_the_store_get_no_note(self, book):
        book._path.mkdir()
        with pytest.raises(IsADirectoryError) as caught:
            book._load()
        assert caught.value.filename == str(book._path)
        assert not hasattr(caught.value, "__notes__")


class BytesPathWithoutChmod:
    """A path object whose __fspath__ gives bytes, with write_text but no chmod."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return os.fsencode(self.path)

    def write_text(self, text):
        raise AssertionError("the save writes through a temporary file")


class BytesPath(BytesPathWithoutChmod):
    def chmod(self, mode):
        os.chmod(self.path, mode)


class TestPathsTheSaveCannotUse:
    """`_path.write_text(text)` then `_path.chmod(...)` fails before writing anything when `_path`
    lacks them; the save must too, and must build its names from text only."""

    @pytest.mark.parametrize(
        "make_path, missing",
        [
            (str, "'str' object has no attribute 'write_text'"),
            (os.fsencode, "'bytes' object has no attribute 'write_text'"),
            (pathlib.PurePath, "object has no attribute 'write_text'"),
        ],
        ids=["str", "bytes", "PurePath"],
    )
    def test_path_without_write_text_writes_nothing(self, book, make_path, missing):
        for existing in (None, b"[]"):
            if existing is not None:
                book._path.write_bytes(existing)
            location = book._path
            book._path = make_path(location)
            try:
                with pytest.raises(AttributeError, match=missing):
                    book._save([{"alias": "a"}])
            finally:
                book._path = location
            assert (book._path.read_bytes() if existing else book._path.exists()) == (existing or False)
            assert leftovers(book._path.parent) == []

    def test_path_without_chmod_writes_nothing(self, book):
        location = book._path
        book._path = BytesPathWithoutChmod(str(location))
        with pytest.raises(AttributeError, match="chmod"):
            book._save([])
        assert not location.exists()

    def test_path_giving_bytes_is_saved_as_text(self, book):
        location = book._path
        book._path = BytesPath(str(location))
        book._save([{"alias": "a"}])
        assert json.loads(location.read_text()) == [{"alias": "a"}]
        assert mode_of(location) == 0o600 and leftovers(location.parent) == []

    def test_file_name_that_is_not_text_is_refused(self, book, monkeypatch):
        book._save([])
        real_basename = os.path.basename
        monkeypatch.setattr(os.path, "basename", lambda path: os.fsencode(real_basename(path)))
        with pytest.raises(TypeError, match="expected str, got bytes"):
            book._save([{"alias": "a"}])
        monkeypatch.undo()
        assert book._path.read_text() == "[]" and leftovers(book._path.parent) == []
