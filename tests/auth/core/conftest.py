import pytest

import kestrix.config
from kestrix.auth.core import fleetbook
from kestrix.auth.core.fleetbook import Fleetbook


@pytest.fixture
def config_dir(tmp_path, monkeypatch):
    """CONFIG_DIR pointed at a fresh, not yet existing directory."""
    directory = tmp_path / "config" / "kestrix"
    monkeypatch.setattr(kestrix.config, "CONFIG_DIR", directory)
    return directory


@pytest.fixture
def builtin():
    return [
        {"alias": "ops", "system_key": "ops", "url": "https://ops"},
        {"alias": "demo", "system_key": "demo", "url": "https://demo"},
    ]


@pytest.fixture
def book(tmp_path, builtin):
    return Fleetbook(tmp_path / "store", builtin)


@pytest.fixture
def module():
    return fleetbook
