"""The registry of systems the command-line tool can authenticate against."""

import json as json
import stat as stat
from os import PathLike
from pathlib import Path as Path
from typing import Any

from kestrix.auth.exceptions import SystemNotFoundError as SystemNotFoundError

class Fleetbook:
    _path: Path
    _builtin: dict[str, dict[str, Any]]
    def __init__(
        self,
        base_dir: str | PathLike[str] | None = None,
        builtin_systems: list[dict[str, Any]] | None = None,
    ) -> None: ...
    # A file holding JSON null reads as None.
    def _load(self) -> list[dict[str, Any]] | None: ...
    def _save(self, systems: list[dict[str, Any]]) -> None: ...
    def list_all(self) -> list[dict[str, Any]]: ...
    def get(self, alias: str) -> dict[str, Any]: ...
    def add_local(
        self,
        alias: str,
        system_key: str,
        url: str,
        token_endpoint: str = "/api/auth/cli-token",
    ) -> None: ...
    def remove(self, alias: str) -> None: ...
    def sync_from_ops(self, ops_systems: list[dict[str, Any]]) -> None: ...
