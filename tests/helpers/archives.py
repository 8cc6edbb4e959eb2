"""Archives as no well-behaved writer makes them, for the tests of reading artifacts."""

from __future__ import annotations

import zipfile
from pathlib import Path

# The offset of each 2-byte field in a member's local header and in its central header.
_FIELDS = {"flags": ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)), "method": ((b"PK\x03\x04", 8), (b"PK\x01\x02", 10))}


def patch_zip_headers(path: Path, field: str, value: int) -> Path:
    """Rewrite one 2-byte field ("flags" or "method") of every member of the zip at ``path``."""
    data = bytearray(path.read_bytes())
    for signature, offset in _FIELDS[field]:
        start = 0
        while (start := data.find(signature, start)) != -1:
            data[start + offset : start + offset + 2] = value.to_bytes(2, "little")
            start += 4
    path.write_bytes(bytes(data))
    return path


def one_member_wheel(path: Path, name: str, data: bytes = b"{}") -> Path:
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr(name, data)
    return path


def encrypted_wheel(path: Path) -> Path:
    """A wheel whose one member says it is encrypted."""
    return patch_zip_headers(one_member_wheel(path, "kestrix/extra.txt"), "flags", 0x1)


def unknown_method_wheel(path: Path) -> Path:
    """A wheel whose one member names compression method 99, which no reader knows."""
    return patch_zip_headers(one_member_wheel(path, "kestrix/skills/templates/manifest.json"), "method", 99)
