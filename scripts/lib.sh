# Shared by the project's scripts: finds the supported Pythons and keeps the development
# environments.

# The CPython versions the package supports, oldest first.
SUPPORTED_PYTHONS=(3.12 3.13)

VENV="${VENV:-$PWD/.venv}"

# Prints the interpreter of CPython version $1: python$1 on PATH, else the newest of that version
# that pyenv has; fails quietly when there is none.
find_python_version() {
    local version="$1" candidate
    if "python$version" -c 'import sys' >/dev/null 2>&1; then command -v "python$version"; return; fi
    if command -v pyenv >/dev/null 2>&1; then
        # Plain release builds only (3.13.0, not 3.13.0t or 3.13-dev), newest first.
        for candidate in $(cd "$(pyenv root)/versions" 2>/dev/null && ls -d "$version".* 2>/dev/null | sort -rV); do
            [[ "$candidate" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || continue
            candidate="$(pyenv root)/versions/$candidate/bin/python$version"
            if [ -x "$candidate" ]; then echo "$candidate"; return; fi
        done
    fi
    return 1
}

# The interpreter of the main environment ($VENV): $PYTHON if set, else the oldest supported
# version found.
find_python() {
    if [ -n "${PYTHON:-}" ]; then echo "$PYTHON"; return; fi
    local version
    for version in "${SUPPORTED_PYTHONS[@]}"; do
        if find_python_version "$version"; then return; fi
    done
    echo "error: none of Python ${SUPPORTED_PYTHONS[*]} found (set PYTHON)" >&2
    return 1
}

# The major.minor version of the interpreter $1.
python_version_of() {
    "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'
}

# The supported versions other than that of the main environment's interpreter that this machine
# has, one a line: the test command and the release also run on each, in .venv-<version>.
other_python_versions() {
    local main version
    main="$(python_version_of "$VENV/bin/python")"
    for version in "${SUPPORTED_PYTHONS[@]}"; do
        if [ "$version" != "$main" ] && find_python_version "$version" >/dev/null; then
            echo "$version"
        fi
    done
}

# Creates $VENV with the build and test tools, then builds and installs the package into it.
# Arguments are passed on to the package's install (for example -C cmake.define.X=ON). The
# interpreter is $VENV_PYTHON if set, else find_python's; an environment of another version is
# made anew.
setup_venv() {
    local python
    python="${VENV_PYTHON:-$(find_python)}"
    if [ -x "$VENV/bin/python" ] &&
        [ "$(python_version_of "$VENV/bin/python" || true)" != "$(python_version_of "$python")" ]; then
        rm -rf "$VENV"
    fi
    if [ ! -x "$VENV/bin/python" ]; then
        "$python" -m venv "$VENV"
    fi
    "$VENV/bin/python" -m pip install --quiet --disable-pip-version-check \
        -r requirements-dev.txt
    install_package "$@"
}

# Sets up .venv-<version> for the supported version $1 (see other_python_versions).
setup_version_venv() {
    VENV="$PWD/.venv-$1" VENV_PYTHON="$(find_python_version "$1")" setup_venv
}

# The package is built without build isolation, so the CMake build directory is reused and a
# rebuild only compiles what changed.
install_package() {
    local build_dir=()
    if [ -n "${KX_BUILD_DIR:-}" ]; then build_dir=(-C "build-dir=$KX_BUILD_DIR"); fi
    "$VENV/bin/python" -m pip install --quiet --disable-pip-version-check \
        --no-build-isolation --no-deps --force-reinstall "${build_dir[@]}" "$@" .
}
