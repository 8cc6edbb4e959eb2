"""Builds the example program (app.py beside this file) into one executable file with PyInstaller.

    python examples/frozen/freeze.py [--distpath DIR] [--workpath DIR]

leaves dist/kestrix-example. It is the recipe of the README's spec file, given to PyInstaller on
its command line: the templates as data files from collect_skill_datas() with the profile named,
the manifest narrowed to the skills the bundle carries, one executable file. The native modules
need no hidden imports here: the kestrix-native distribution carries a PyInstaller hook that
declares what they import from C.
"""

from __future__ import annotations

import argparse
import os
from pathlib import Path

import PyInstaller.__main__

from kestrix.skills import packaging, release

# Named on purpose: collect_skill_datas() without a profile selects for "binary-minimal" and never
# reads KESTRIX_SKILL_PROFILE.
PROFILE = "binary-full"
HERE = Path(__file__).resolve().parent


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="Build the example program into one file.")
    parser.add_argument("--distpath", type=Path, default=Path("dist"), help="where the executable goes")
    parser.add_argument("--workpath", type=Path, default=Path("build"), help="PyInstaller's work files")
    args = parser.parse_args(argv)
    workpath = args.workpath.resolve()

    # (source file, destination directory) pairs: each admitted skill's files under
    # kestrix/skills/templates/<skill>/..., then the manifest under kestrix/skills/templates; the
    # manifest as collected names every skill, refused ones with their reasons, so the bundle gets
    # one that names only what it carries (and a warning when the installed templates are a
    # release copy that lacks skills the profile admits).
    datas = packaging.collect_skill_datas(profile=PROFILE)
    datas = release.with_carried_manifest(datas, workpath, profile=PROFILE)

    options = ["--onefile", "--name", "kestrix-example", "--console", "--noupx", "--noconfirm"]
    options += ["--log-level", "WARN", "--distpath", str(args.distpath.resolve())]
    options += ["--workpath", str(workpath), "--specpath", str(workpath)]
    for source, destination in datas:
        options += ["--add-data", f"{source}{os.pathsep}{destination}"]
    PyInstaller.__main__.run([*options, str(HERE / "app.py")])


if __name__ == "__main__":
    main()
