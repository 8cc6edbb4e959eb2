# Shared by the project's scripts: finds Python 3.12 and keeps the development environment.

VENV="${VENV:-$PWD/.venv}"

find_python() {
    if [ -n "${PYTHON:-}" ]; then echo "$PYTHON"; return; fi
    if python3.12 -c 'import sys' >/dev/null 2>&1; then command -v python3.12; return; fi
    local candidate
    if command -v pyenv >/dev/null 2>&1; then
        for candidate in "$(pyenv root)"/versions/3.12*/bin/python3.12; do
            if [ -x "$candidate" ]; then echo "$candidate"; return; fi
        done
    fi
    echo "error: Python 3.12 not found (set PYTHON)" >&2
    return 1
}

# Creates $VENV with the build and test tools, then builds and installs the package into it.
# Arguments are passed on to the package's install (for example -C cmake.define.X=ON).
setup_venv() {
    if [ ! -x "$VENV/bin/python" ]; then
        "$(find_python)" -m venv "$VENV"
    fi
    "$VENV/bin/python" -m pip install --quiet --disable-pip-version-check \
        -r requirements-dev.txt
    install_package "$@"
}

# The package is built without build isolation, so the CMake build directory is reused and a
# rebuild only compiles what changed.
install_package() {
    local build_dir=()
    if [ -n "${KX_BUILD_DIR:-}" ]; then build_dir=(-C "build-dir=$KX_BUILD_DIR"); fi
    "$VENV/bin/python" -m pip install --quiet --disable-pip-version-check \
        --no-build-isolation --no-deps --force-reinstall "${build_dir[@]}" "$@" .
}
