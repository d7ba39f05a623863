# Shared set-up for scripts/demo, scripts/test and scripts/test-pandas-range: a
# project virtual environment on CPython 3.12, the native wheel with the
# framework stand-in and the simulators installed into it, and a redis-server
# binary. Sourced, not run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"

find_python312() {
  local c
  for c in "${PYTHON:-}" "$(command -v python3.12 2>/dev/null || true)"; do
    [[ -n $c && -x $c ]] && "$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null && { echo "$c"; return; }
  done
  if command -v pyenv >/dev/null 2>&1; then
    for v in $(pyenv versions --bare 2>/dev/null | grep -E '^3\.12(\.|$)' | sort -rV); do
      c="$(pyenv prefix "$v")/bin/python3.12"
      [[ -x $c ]] && { echo "$c"; return; }
    done
  fi
  for c in "$HOME"/.pyenv/versions/3.12*/bin/python3.12 /root/.pyenv/versions/3.12*/bin/python3.12 \
           /usr/local/bin/python3.12 /usr/bin/python3.12; do
    [[ -x $c ]] && { echo "$c"; return; }
  done
  return 1
}

ensure_venv() {
  if [[ ! -x $VENV/bin/python ]] || ! "$VENV/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))'; then
    local py
    py="$(find_python312)" || { echo "CPython 3.12 not found: install it (e.g. pyenv install 3.12) or set PYTHON=/path/to/python3.12" >&2; exit 1; }
    echo "== creating $VENV with $py"
    rm -rf "$VENV"
    "$py" -m venv "$VENV"
    "$VENV/bin/python" -m pip install -q --upgrade pip
  fi
}

# Builds the native wheel into build/dist (CMake keeps its build folder, so a
# rebuild compiles only what changed); NATIVE_WHEEL names it for the later
# steps (the installs, the pandas-range run, the wheel test).
# It is built without pip's build isolation, with the build tools kept in the
# project environment: in a new isolated environment per build scikit-build-core
# clears its CMake cache and every module is compiled again.
build_wheel() {
  echo "== building the native wheel (pip wheel .)"
  "$VENV/bin/python" -m pip install -q "scikit-build-core>=0.10" "cmake>=3.24" ninja
  rm -rf "$ROOT/build/dist"
  "$VENV/bin/python" -m pip wheel -q --no-build-isolation --no-deps -w "$ROOT/build/dist" "$ROOT"
  NATIVE_WHEEL="$(ls "$ROOT"/build/dist/quillon_native-*.whl)"
  export QUILLON_NATIVE_WHEEL="$NATIVE_WHEEL"
}

# The native wheel with the two development distributions next to it: the
# host-framework stand-in and the simulators.
install_package() {
  build_wheel
  echo "== installing it with the framework stand-in and the simulators (pip install ./framework ./sim .[test])"
  # A rebuilt wheel keeps its version number, and pip takes a wheel file of an
  # installed version as already there (folders it always reinstalls).
  "$VENV/bin/python" -m pip install -q --force-reinstall --no-deps "$NATIVE_WHEEL"
  "$VENV/bin/python" -m pip install -q "$ROOT/framework" "$ROOT/sim" "$NATIVE_WHEEL[test]"
}

ensure_redis() {
  command -v redis-server >/dev/null 2>&1 && return
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
    echo "== installing redis-server (apt-get)"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq redis-server >/dev/null
  else
    echo "redis-server is missing: install Debian's redis-server package (sudo apt-get install -y redis-server)" >&2
    exit 1
  fi
}
