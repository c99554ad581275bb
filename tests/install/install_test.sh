#!/usr/bin/env bash
# Installs the built tree into a fresh prefix and uses it as a user would:
# the C quickstart built against it with pkg-config and with find_package
# (each run against a private redis-server), the installed Python package
# imported, and the wheel built from the checkout with Debian's tools
# (offline, no build isolation) installed into a fresh virtual environment
# and imported there, away from the checkout.
#   install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/orv-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
py=/usr/bin/python3
step() { echo "== $*"; }

step "cmake --install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
soname=$(objdump -p "$prefix"/lib*/liborv.so | awk '/SONAME/ {print $2}')
[ "$soname" = "liborv.so.0.37" ] || { echo "SONAME is '$soname'"; exit 1; }
libdir=$(dirname "$(ls "$prefix"/lib*/liborv.so)")

step "cc \$(pkg-config --cflags --libs orv) on the quickstart"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion orv)" = "0.37.1" ]
flags=$(pkg-config --cflags --libs orv)
case "$flags" in *"$src"*|*"$build"*) echo "pkg-config points into the source or build tree: $flags"; exit 1;; esac
cc "$src/examples/c/quickstart.c" $flags -Wl,-rpath,"$libdir" -o "$work/quickstart_pc"
"$src/tests/c/with_redis.sh" "$work/quickstart_pc"

step "find_package(orv) in a project of its own"
cmake -S "$src/tests/install/consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DORV_QUICKSTART_SOURCE="$src/examples/c/quickstart.c" -DCMAKE_BUILD_RPATH="$libdir" >"$work/consumer.log"
cmake --build "$work/consumer" >>"$work/consumer.log"
"$src/tests/c/with_redis.sh" "$work/consumer/quickstart"

step "the installed Python package"
sitedir=$(ls -d "$prefix"/lib*/python3.11/dist-packages)
for f in __init__.py _orv.pyi py.typed; do [ -f "$sitedir/orv/$f" ] || { echo "missing orv/$f"; exit 1; }; done
(cd "$work" && PYTHONPATH="$sitedir" "$py" -c 'import orv, sys; assert orv.__file__.startswith(sys.argv[1]); print(orv.__version__, orv.Orv(num_shards=2).num_shards())' "$sitedir")

# The checkout as a user clones it: the tracked files of this tree as they
# are now (changes not yet committed included), in a fresh repository whose
# git status must stay clean through every build below. The wheel builds
# reuse the built tree (ORV_BUILD_DIR), as a user of scripts/build would.
step "a fresh clone of the checkout"
clone="$work/clone"
mkdir -p "$clone"
(cd "$src" && git ls-files -z --cached --others --exclude-standard \
   | tar --null --files-from=- --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$clone"
git -C "$clone" init --quiet
git -C "$clone" add -A
git -C "$clone" -c user.name=install-test -c user.email=install-test@localhost commit --quiet -m clone
clean() {
  local left
  left=$(git -C "$clone" status --porcelain --ignored)
  [ -z "$left" ] || { echo "$1 wrote into the clone:"; echo "$left"; exit 1; }
}

step "pip wheel . -w DIR from the clone, into a fresh venv"
(cd "$clone" && ORV_BUILD_DIR="$build" ORV_NINJA_ARGS=-j4 "$py" -m pip wheel --no-build-isolation --no-deps \
  --no-index . -w "$work/wheels" >"$work/pip-wheel.log" 2>&1) || { cat "$work/pip-wheel.log"; exit 1; }
clean "pip wheel"
wheel=$(ls "$work"/wheels/orv-0.37.1-cp311-cp311-*.whl)
# The listing is taken whole first: grep -q leaves at the first match, and
# the lister's write into the closed pipe would fail the step.
listing=$("$py" -m zipfile -l "$wheel")
grep -q 'orv/_orv.pyi' <<<"$listing"
grep -q 'orv/py.typed' <<<"$listing"
"$py" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --no-index --no-deps --quiet "$wheel"
(cd "$work" && env -u PYTHONPATH "$work/venv/bin/python" -c '
import orv, sys
assert orv.__file__.startswith(sys.prefix), orv.__file__
print(orv.__version__, orv.Orv(num_shards=2).num_shards())')

step "the wheel's types: the stubs test against the venv's package"
# The stubs test takes the package its interpreter imports: here the wheel's.
venv_site=$(ls -d "$work"/venv/lib/python3.11/site-packages)
(cd "$work" && env -u PYTHONPATH PYTHONPATH="$venv_site" "$py" -m pytest -q -p no:cacheprovider \
  "$src/python/tests/test_stubs.py" >"$work/stubs.log" 2>&1) || { cat "$work/stubs.log"; exit 1; }
# Every case ran against the wheel's package: none skipped, none failed.
grep -Eq "^[0-9]+ passed in" "$work/stubs.log" || { cat "$work/stubs.log"; exit 1; }

step "python3 -m build --wheel --no-isolation --outdir DIR from the clone"
ORV_BUILD_DIR="$build" CMAKE_BUILD_PARALLEL_LEVEL=4 "$py" -m build --wheel --no-isolation --outdir "$work/dist" \
  "$clone" >"$work/wheel.log" 2>&1 || { cat "$work/wheel.log"; exit 1; }
clean "python3 -m build"
ls "$work"/dist/orv-0.37.1-cp311-cp311-*.whl >/dev/null

step "pip install --no-build-isolation . from the clone into a venv that sees Debian's setuptools and wheel"
# A fresh venv has no wheel package, so the README has this one made with
# --system-site-packages; pip must then build from the checkout offline.
"$py" -m venv --system-site-packages "$work/venv-site"
(cd "$clone" && ORV_BUILD_DIR="$build" "$work/venv-site/bin/python" -m pip install --no-build-isolation \
  --no-index --no-deps --quiet . >"$work/pip.log" 2>&1) || { cat "$work/pip.log"; exit 1; }
clean "pip install ."
(cd "$work" && env -u PYTHONPATH "$work/venv-site/bin/python" -c '
import orv, sys
assert orv.__file__.startswith(sys.prefix), orv.__file__
print(orv.__version__, orv.Orv(num_shards=2).num_shards())')

step "a build tree of its own: ORV_BUILD_DIR unset gives a directory below the temporary one"
mkdir -p "$work/tmp"
tree=$(cd "$clone" && TMPDIR="$work/tmp" "$py" -c 'import runpy, sys; sys.argv = ["setup.py", "--version"]
import setuptools
setuptools.setup = lambda **kw: None
print(runpy.run_path("setup.py")["cmake_tree"]())' 2>/dev/null | tail -1)
case "$tree" in "$work/tmp/orv-wheel-build-"*) ;; *) echo "the default tree is '$tree'"; exit 1;; esac
clean "reading setup.py"
echo "install test: 1 passed, 0 failed"
