"""Construction of a Fleetbook and its store, systems.json, including the atomic save."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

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
        # A killed writer may leave its temporary file, never a damaged store.
        assert all(name.endswith(".tmp") for name in leftovers(base))
