"""Edits of one store from many processes and threads: one editor at a time, no confirmed save lost.

`add_local`, `remove` and `sync_from_ops` hold an advisory lock on the hidden file
".systems.json.lock" beside the store from before their read until after their write; readers
take no lock and always see a whole file.
"""

import errno
import json
import os
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest
from helpers.stores import LOCK_NAME, no_space_left

from kestrix.auth.core.fleetbook import Fleetbook

fcntl = pytest.importorskip("fcntl")

# One editor's share of the stress runs: a few hundred edits in all, mixed as a user and a
# synchronisation job would mix them. Each editor owns its aliases, so it knows what the store must
# hold for them after each of its confirmed edits, whatever the others do meanwhile.
EDITORS = 4
EDITS_PER_EDITOR = 80

EDITOR = f"import sys\nsys.path.insert(0, {str(Path(__file__).resolve().parents[2])!r})\n" + textwrap.dedent(
    """
    import json, random
    from helpers.editing import mixed_edit, unkept

    def run_editor(book, me, edits, seed, start=lambda: None):
        rng = random.Random(seed)
        mine = {}  # alias -> system_key of my last confirmed add_local, None after a confirmed remove
        report = {"lost": [], "returned": [], "unreadable": [], "errors": [], "edits": 0}
        start()
        for step in range(edits):
            try:
                mixed_edit(book, rng, me, step, mine)
            except Exception as error:
                report["errors"].append(repr(error))
                continue
            report["edits"] += 1
            try:
                stored = {record["alias"]: record for record in book._load()}
            except Exception as error:
                report["unreadable"].append(repr(error))
                continue
            for own, key in unkept(stored, mine):
                if key is None:
                    report["returned"].append([step, own])
                else:
                    report["lost"].append([step, own, key])
        report["mine"] = mine
        return report
    """
)

PROCESS_EDITOR = EDITOR + textwrap.dedent(
    """
    import sys
    from kestrix.auth.core.fleetbook import Fleetbook

    base, me, edits = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    book = Fleetbook(base, [{"alias": "ops", "system_key": "ops", "url": "https://ops"}])
    print("ready", flush=True)
    report = run_editor(book, me, edits, seed=me, start=sys.stdin.readline)
    print(json.dumps(report), flush=True)
    """
)

# Reads the store as fast as it can until told to stop: every read must parse.
PROCESS_READER = EDITOR + textwrap.dedent(
    """
    from helpers.editing import read_until
    from kestrix.auth.core.fleetbook import Fleetbook

    base, stop = sys.argv[1], sys.argv[2]
    book = Fleetbook(base)
    print("ready", flush=True)
    sys.stdin.readline()
    reads, failures = read_until(book, stop)
    print(json.dumps({"reads": reads, "failures": failures}), flush=True)
    """
)


def check_final_store(book, reports):
    """The store after all editors: exactly every editor's confirmed local records, one whole sync."""
    records = book._load()
    local = {r["alias"]: r["system_key"] for r in records if r["source"] == "local"}
    expected = {}
    for report in reports:
        expected.update({alias: key for alias, key in report["mine"].items() if key is not None})
    assert local == expected
    synced = [r for r in records if r["source"] == "ops_sync"]
    batches = {r["batch"] for r in synced}
    assert len(batches) <= 1 and len(synced) == 3 * len(batches)
    assert len({r["alias"] for r in records}) == len(records)


def check_reports(reports):
    for report in reports:
        assert report["errors"] == []
        assert report["lost"] == [] and report["returned"] == []
        assert report["unreadable"] == []
        assert report["edits"] == EDITS_PER_EDITOR


def test_editing_processes_lose_no_confirmed_save(tmp_path):
    base = tmp_path / "store"
    book = Fleetbook(base)
    stop = tmp_path / "stop"
    started = time.monotonic()
    editors = [
        subprocess.Popen(
            [sys.executable, "-c", PROCESS_EDITOR, str(base), str(me), str(EDITS_PER_EDITOR)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        for me in range(EDITORS)
    ]
    reader = subprocess.Popen(
        [sys.executable, "-c", PROCESS_READER, str(base), str(stop)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    children = [*editors, reader]
    try:
        for child in children:
            assert child.stdout.readline().strip() == "ready"
        for child in children:
            child.stdin.write("go\n")
            child.stdin.flush()
        reports = [json.loads(editor.communicate(timeout=60)[0]) for editor in editors]
        stop.touch()
        reading = json.loads(reader.communicate(timeout=60)[0])
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    elapsed = time.monotonic() - started

    check_reports(reports)
    check_final_store(book, reports)
    assert reading["failures"] == [] and reading["reads"] > 0
    assert sorted(os.listdir(base)) == [LOCK_NAME, "systems.json"]
    assert elapsed < 30


@pytest.mark.parametrize("shared", [True, False], ids=["one instance", "one instance per thread"])
def test_editing_threads_lose_no_confirmed_save(tmp_path, shared):
    namespace = {}
    exec(EDITOR, namespace)
    base = tmp_path / "store"
    book = Fleetbook(base)
    barrier = threading.Barrier(EDITORS)
    reports = [None] * EDITORS

    def editor(me):
        own = book if shared else Fleetbook(base)
        reports[me] = namespace["run_editor"](own, me, EDITS_PER_EDITOR, seed=me, start=barrier.wait)

    # Switch threads often, so that without the lock their edits would interleave.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=editor, args=(me,)) for me in range(EDITORS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
    finally:
        sys.setswitchinterval(interval)
    assert not any(thread.is_alive() for thread in threads)
    check_reports(reports)
    check_final_store(book, reports)


def lock_is_free(lock_path):
    """Whether another open file of the lock could be locked now (then it is released again)."""
    descriptor = os.open(lock_path, os.O_RDONLY | os.O_CREAT, 0o600)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    finally:
        os.close(descriptor)
    return True


class Probing(Fleetbook):
    """Notes whether the store's lock is held while the operations read and write."""

    def __init__(self, *args):
        super().__init__(*args)
        self.seen = []

    def _load(self):
        self.seen.append(("_load", lock_is_free(self._path.parent / LOCK_NAME)))
        return super()._load()

    def _save(self, systems):
        self.seen.append(("_save", lock_is_free(self._path.parent / LOCK_NAME)))
        return super()._save(systems)


EDITS = {
    "add_local": lambda book: book.add_local("a", "k", "u"),
    "remove": lambda book: book.remove("a"),
    "sync_from_ops": lambda book: book.sync_from_ops([{"alias": "s"}]),
}


@pytest.mark.parametrize("edit", EDITS.values(), ids=EDITS.keys())
def test_edits_hold_the_lock_from_read_to_write(tmp_path, edit):
    book = Probing(tmp_path / "store")
    edit(book)
    assert book.seen == [("_load", False), ("_save", False)]
    assert lock_is_free(book._path.parent / LOCK_NAME)
    lock = book._path.parent / LOCK_NAME
    assert lock.stat().st_mode & 0o777 == 0o600


def test_readers_take_no_lock(tmp_path, book):
    book.list_all()
    book.get("ops")
    assert os.listdir(book._path.parent) == []
    probing = Probing(tmp_path / "store", [{"alias": "ops"}])
    probing.list_all()
    probing.get("ops")
    assert probing.seen == [("_load", True), ("_load", True)]


def test_protected_alias_is_refused_before_any_file_access(book):
    with pytest.raises(Exception, match="内置系统 'ops' 不可删除"):
        book.remove("ops")
    assert os.listdir(book._path.parent) == []


def fail_at_fsync(book, monkeypatch):
    monkeypatch.setattr(os, "fsync", no_space_left)
    book.add_local("a", "k", "u")


def fail_at_load(book, monkeypatch):
    book._path.write_text("[")
    book.add_local("a", "k", "u")


def fail_at_stored_record(book, monkeypatch):
    book._path.write_text('[{"url": "u"}]')
    book.remove("a")


def fail_at_delivered_record(book, monkeypatch):
    book.sync_from_ops([{"alias": "s"}, {"url": "u"}])


@pytest.mark.parametrize(
    "failing_edit, error",
    [
        (fail_at_fsync, OSError),
        (fail_at_load, json.JSONDecodeError),
        (fail_at_stored_record, KeyError),
        (fail_at_delivered_record, KeyError),
    ],
)
def test_failed_edit_releases_the_lock(book, monkeypatch, failing_edit, error):
    with pytest.raises(error):
        failing_edit(book, monkeypatch)
    monkeypatch.undo()
    assert lock_is_free(book._path.parent / LOCK_NAME)
    book._path.write_text("[]")
    book.add_local("after", "k", "u")
    assert [record["alias"] for record in book._load()] == ["after"]


class Meddling:
    """A delivered record (a mapping) that runs `action` once, when sync_from_ops reads its alias."""

    def __init__(self, action, **values):
        self.action, self.values = action, values

    def keys(self):
        return self.values.keys()

    def __getitem__(self, key):
        if key == "alias" and self.action:
            action, self.action = self.action, None
            action()
        return self.values[key]


class TestNestedEdits:
    """A record's method that edits the store being edited fails at once instead of waiting for
    the lock its own thread holds; the outer edit fails with it and writes nothing."""

    @pytest.mark.parametrize("same_instance", [True, False])
    def test_nested_edit_of_the_same_store_is_refused(self, book, same_instance):
        book.add_local("kept", "k", "u")
        before = book._path.read_bytes()
        inner = book if same_instance else Fleetbook(book._path.parent)
        record = Meddling(lambda: inner.add_local("inner", "k", "u"), alias="x")
        started = time.monotonic()
        with pytest.raises(RuntimeError) as caught:
            book.sync_from_ops([record])
        assert time.monotonic() - started < 2
        assert str(book._path) in str(caught.value)
        assert book._path.read_bytes() == before
        assert lock_is_free(book._path.parent / LOCK_NAME)
        book.remove("kept")
        assert book._load() == []

    def test_nested_edit_through_an_overridden_load(self, tmp_path):
        class Cleaning(Fleetbook):
            def _load(self):
                self.remove("old")
                return super()._load()

        book = Cleaning(tmp_path / "store")
        with pytest.raises(RuntimeError, match="systems.json"):
            book.add_local("a", "k", "u")
        assert not book._path.exists()

    def test_nested_edit_of_another_store_goes_ahead(self, tmp_path, book):
        other = Fleetbook(tmp_path / "other")
        book.sync_from_ops([Meddling(lambda: other.add_local("inner", "k", "u"), alias="x")])
        assert [r["alias"] for r in other._load()] == ["inner"]
        assert [r["alias"] for r in book._load()] == ["x"]

    def test_reading_inside_an_edit_is_allowed(self, book):
        seen = []
        book.sync_from_ops([Meddling(lambda: seen.append(book.list_all()), alias="x")])
        assert len(seen) == 1


@pytest.fixture
def held_elsewhere(book):
    """The store's lock, held through another open file as another process would hold it."""
    descriptor = os.open(book._path.parent / LOCK_NAME, os.O_RDONLY | os.O_CREAT, 0o600)
    fcntl.flock(descriptor, fcntl.LOCK_EX)
    yield descriptor
    os.close(descriptor)


def in_thread(action):
    outcome = {}

    def run():
        started = time.monotonic()
        try:
            outcome["result"] = action()
        except BaseException as error:
            outcome["error"] = error
        outcome["elapsed"] = time.monotonic() - started

    thread = threading.Thread(target=run)
    thread.start()
    return thread, outcome


def test_edit_waits_for_the_lock_then_goes_ahead(book, held_elsewhere):
    book._save([{"alias": "first", "source": "local"}])
    thread, outcome = in_thread(lambda: book.add_local("second", "k", "u"))
    time.sleep(0.4)
    # Waiting, and not holding the interpreter: this thread runs and readers are not blocked.
    assert thread.is_alive()
    assert [r["alias"] for r in book.list_all()] == ["ops", "demo", "first"]
    fcntl.flock(held_elsewhere, fcntl.LOCK_UN)
    thread.join(timeout=5)
    assert outcome.get("error") is None and outcome["elapsed"] >= 0.4
    assert [r["alias"] for r in book._load()] == ["first", "second"]


def test_edit_gives_up_after_about_ten_seconds(book, held_elsewhere):
    book._save([{"alias": "first", "source": "local"}])
    before = book._path.read_bytes()
    thread, outcome = in_thread(lambda: book.remove("first"))
    reads = 0
    while thread.is_alive():
        assert book.get("first")["alias"] == "first"
        reads += 1
        time.sleep(0.05)
    thread.join()
    error = outcome["error"]
    assert isinstance(error, TimeoutError)
    assert error.filename == str(book._path.parent / LOCK_NAME)
    assert str(book._path.parent / LOCK_NAME) in str(error)
    assert 9 <= outcome["elapsed"] <= 15
    assert reads > 50
    assert book._path.read_bytes() == before
    # The wait given up leaves no claim behind: once released, the lock is free again.
    fcntl.flock(held_elsewhere, fcntl.LOCK_UN)
    wait_until_free(book._path.parent / LOCK_NAME)
    book.remove("first")
    assert book._load() == []


def test_waiting_edit_serves_signals(book, held_elsewhere):
    class Interrupted(Exception):
        pass

    def handler(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGUSR1, handler)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGUSR1))
    started = time.monotonic()
    timer.start()
    try:
        with pytest.raises(Interrupted):
            book.add_local("a", "k", "u")
    finally:
        timer.join()
        signal.signal(signal.SIGUSR1, previous)
    assert time.monotonic() - started < 3
    assert not book._path.exists()
    fcntl.flock(held_elsewhere, fcntl.LOCK_UN)
    wait_until_free(book._path.parent / LOCK_NAME)


def test_ctrl_c_ends_a_waiting_edit_at_once(book, held_elsewhere):
    """Ctrl-C in a process whose edit waits for the lock: KeyboardInterrupt, promptly."""
    script = textwrap.dedent(
        """
        import sys
        from kestrix.auth.core.fleetbook import Fleetbook

        book = Fleetbook(sys.argv[1])
        print("ready", flush=True)
        try:
            book.add_local("a", "k", "u")
        except KeyboardInterrupt:
            sys.exit(42)
        """
    )
    child = subprocess.Popen(
        [sys.executable, "-c", script, str(book._path.parent)], stdout=subprocess.PIPE, text=True
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        interrupted = time.monotonic()
        child.send_signal(signal.SIGINT)
        assert child.wait(timeout=5) == 42
        assert time.monotonic() - interrupted < 3
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
    assert not book._path.exists()


def plant_fifo(path):
    os.mkfifo(path)


def plant_socket(path):
    import socket

    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(path))
    listener.close()


def plant_device(path):
    os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))  # the null device


def plant_link(path):
    (path.parent / "real-lock").write_text("")
    path.symlink_to("real-lock")


def plant_dangling_link(path):
    path.symlink_to("nowhere")


def plant_directory(path):
    path.mkdir()


def plant_unreadable(path):
    path.write_text("")
    path.chmod(0)


running_as_root = hasattr(os, "geteuid") and os.geteuid() == 0

# What someone else may leave at the lock file's name, and what the refusal says of it.
PLANTED = {
    "fifo": (plant_fifo, "FIFO"),
    "socket": (plant_socket, "套接字"),
    "device": (plant_device, "设备"),
    "symbolic link": (plant_link, "符号链接"),
    "dangling link": (plant_dangling_link, "符号链接"),
    "directory": (plant_directory, "目录"),
    "unreadable file": (plant_unreadable, os.strerror(errno.EACCES)),
}

# Runs one edit of the store at argv[1] in a fresh process and reports how it ended, so that an
# edit that hangs (as one opening a FIFO would) fails the test instead of the whole run.
ONE_EDIT = textwrap.dedent(
    """
    import json, sys, threading, time
    from kestrix.auth.core.fleetbook import Fleetbook

    book = Fleetbook(sys.argv[1])
    edit = {
        "add_local": lambda: book.add_local("a", "k", "u"),
        "remove": lambda: book.remove("a"),
        "sync_from_ops": lambda: book.sync_from_ops([{"alias": "s"}]),
    }[sys.argv[2]]
    # Another thread of the process must keep running while the edit opens the lock file.
    ticks = []
    ticker = threading.Thread(target=lambda: [ticks.append(time.sleep(0.01)) for _ in range(20)], daemon=True)
    ticker.start()
    try:
        edit()
        outcome = {"raised": None}
    except OSError as error:
        outcome = {"raised": type(error).__name__, "errno": error.errno, "filename": error.filename,
                   "message": str(error)}
    ticker.join(5)
    outcome["ticks"] = len(ticks)
    print(json.dumps(outcome))
    """
)


@pytest.mark.parametrize("edit", EDITS)
@pytest.mark.parametrize("planted", PLANTED.values(), ids=PLANTED.keys())
def test_unusable_lock_file_refuses_the_edit_at_once(tmp_path, planted, edit):
    """Whatever is planted at the lock file's name, the edit neither hangs nor goes ahead unlocked
    (where it could undo another editor's confirmed save): it raises an OSError naming the lock
    file and saying why, and changes nothing."""
    plant, reason = planted
    if plant is plant_device and not running_as_root:
        pytest.skip("only root can make a device node")
    if plant is plant_unreadable and running_as_root:
        pytest.skip("root may read any file; the unprivileged check covers a lock file of root's")
    base = tmp_path / "store"
    Fleetbook(base)
    lock = base / LOCK_NAME
    plant(lock)
    before = sorted(os.listdir(base))
    started = time.monotonic()
    child = subprocess.run(
        [sys.executable, "-c", ONE_EDIT, str(base), edit], capture_output=True, text=True, timeout=30
    )
    assert child.returncode == 0, child.stderr
    outcome = json.loads(child.stdout)
    assert outcome["raised"] is not None, "the edit went ahead without the lock"
    assert outcome["filename"] == str(lock)
    assert reason in outcome["message"] and "编辑锁不可用" in outcome["message"]
    assert outcome["ticks"] == 20
    assert time.monotonic() - started < 20
    assert sorted(os.listdir(base)) == before


def test_directory_that_takes_no_lock_file_fails_at_the_save(tmp_path):
    """Where no lock file can be made at all, the save cannot write either: the edit goes on and
    fails as it would without the lock, naming the store."""
    if running_as_root:
        pytest.skip("root may write a read-only directory")
    book = Fleetbook(tmp_path / "store")
    book._path.parent.chmod(0o500)
    try:
        with pytest.raises(PermissionError) as caught:
            book.add_local("a", "k", "u")
    finally:
        book._path.parent.chmod(0o700)
    assert caught.value.__notes__ == [f"保存 {book._path} 时出错"]
    assert os.listdir(book._path.parent) == []


def blocked_waiters(lock_path):
    """How many requests wait in the kernel for the flock lock of the file at ``lock_path``."""
    status = os.stat(lock_path)
    device = f"{os.major(status.st_dev):02x}:{os.minor(status.st_dev):02x}:{status.st_ino}"
    with open("/proc/locks") as table:
        return sum(1 for line in table if "->" in line and "FLOCK" in line and device in line)


@pytest.mark.skipif(not os.path.exists("/proc/locks"), reason="reads the kernel's table of locks")
def test_waiting_edits_queue_in_the_kernel_and_go_in_turn(tmp_path, held_elsewhere, book):
    """Each waiting edit is a request queued in the kernel, which hands the released lock to the
    earliest: edits that start waiting one after another get the lock in that order."""
    order = []

    class InTurn(Fleetbook):
        def _load(self):
            order.append(self.name)
            return super()._load()

    lock = book._path.parent / LOCK_NAME
    threads = []
    for number in range(5):
        editor = InTurn(book._path.parent)
        editor.name = number
        thread, outcome = in_thread(lambda editor=editor: editor.add_local(f"a{editor.name}", "k", "u"))
        threads.append((thread, outcome))
        deadline = time.monotonic() + 5
        while blocked_waiters(lock) < number + 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert blocked_waiters(lock) == number + 1
    fcntl.flock(held_elsewhere, fcntl.LOCK_UN)
    for thread, outcome in threads:
        thread.join(timeout=10)
        assert outcome.get("error") is None
    assert order == [0, 1, 2, 3, 4]
    assert [record["alias"] for record in book._load()] == ["a0", "a1", "a2", "a3", "a4"]


def wait_until_free(lock_path, seconds=5):
    deadline = time.monotonic() + seconds
    while not lock_is_free(lock_path):
        assert time.monotonic() < deadline, "the lock stays taken"
        time.sleep(0.01)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="forks")
class TestFork:
    """A child forked during an edit (a callback that starts a worker process) holds no lock of
    its own: its edits wait for the parent's lock, and it never releases the parent's."""

    def fork_during_edit(self, book, child_body):
        """Forks inside ``book``'s edit; the child runs ``child_body`` and exits with its status.
        Returns the child's exit code, waited for after the parent's edit."""
        children = []

        def fork():
            pid = os.fork()
            if pid == 0:  # pragma: no cover - the child reports through its status
                status = 1
                try:
                    status = child_body()
                finally:
                    os._exit(status)
            children.append(pid)

        book.sync_from_ops([Meddling(fork, alias="parent")])
        _, status = os.waitpid(children[0], 0)
        return os.waitstatus_to_exitcode(status)

    def test_child_edit_waits_for_the_parent_then_goes_ahead(self, book):
        def child():
            try:
                Fleetbook(book._path.parent).add_local("child", "k", "u")
            except RuntimeError:
                return 3
            return 0

        assert self.fork_during_edit(book, child) == 0
        assert sorted(record["alias"] for record in book._load()) == ["child", "parent"]
        assert lock_is_free(book._path.parent / LOCK_NAME)

    def test_child_leaving_the_edit_keeps_the_parents_lock(self, tmp_path, book):
        lock = book._path.parent / LOCK_NAME
        seen = {}

        class Unwinding(Exception):
            pass

        def fork():
            pid = os.fork()
            if pid == 0:  # pragma: no cover - the child unwinds through the parent's edit
                raise Unwinding
            os.waitpid(pid, 0)
            seen["free after the child left"] = lock_is_free(lock)

        try:
            book.sync_from_ops([Meddling(fork, alias="parent")])
        except Unwinding:  # pragma: no cover - only the child gets here
            os._exit(0)
        assert seen == {"free after the child left": False}
        assert lock_is_free(lock)


# A file system that cannot lock: every flock fails with ENOLCK.
NO_LOCKS = """
#include <errno.h>
int flock(int descriptor, int operation) {
    (void)descriptor;
    (void)operation;
    errno = ENOLCK;
    return -1;
}
"""


@pytest.fixture(scope="module")
def without_locks(tmp_path_factory):
    """A library to preload in a child process so that its flock fails as on a file system
    without locks."""
    import shutil
    import sysconfig

    compiler = (sysconfig.get_config_var("CC") or "cc").split()[0]
    if shutil.which(compiler) is None or not sys.platform.startswith("linux"):
        pytest.skip("builds a preloaded library with the C compiler")
    directory = tmp_path_factory.mktemp("no-locks")
    (directory / "no_locks.c").write_text(NO_LOCKS)
    library = directory / "no_locks.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", library, directory / "no_locks.c"], check=True)
    return library


@pytest.mark.parametrize("edit", EDITS)
def test_file_system_without_locks_refuses_the_edit(tmp_path, without_locks, edit):
    base = tmp_path / "store"
    Fleetbook(base)._save([{"alias": "kept", "source": "local"}])
    before = (base / "systems.json").read_bytes()
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(without_locks)]))
    child = subprocess.run(
        [sys.executable, "-c", ONE_EDIT, str(base), edit],
        capture_output=True,
        text=True,
        timeout=30,
        env=dict(os.environ, LD_PRELOAD=preload),
    )
    assert child.returncode == 0, child.stderr
    outcome = json.loads(child.stdout)
    assert outcome["raised"] == "OSError" and outcome["errno"] == errno.ENOLCK
    assert outcome["filename"] == str(base / LOCK_NAME)
    assert os.strerror(errno.ENOLCK) in outcome["message"]
    assert (base / "systems.json").read_bytes() == before
