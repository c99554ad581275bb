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

step "a wheel with python3 -m build --no-isolation, into a fresh venv"
ORV_BUILD_DIR="$build" "$py" -m build --wheel --no-isolation --outdir "$work/dist" "$src" >"$work/wheel.log" 2>&1 \
  || { cat "$work/wheel.log"; exit 1; }
wheel=$(ls "$work"/dist/orv-0.37.1-cp311-cp311-*.whl)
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
step "pip install --no-build-isolation . into a venv that sees Debian's setuptools and wheel"
# A fresh venv has no wheel package, so the README has this one made with
# --system-site-packages; pip must then build from the checkout offline.
"$py" -m venv --system-site-packages "$work/venv-site"
(cd "$src" && ORV_BUILD_DIR="$build" "$work/venv-site/bin/python" -m pip install --no-build-isolation \
  --no-index --no-deps --quiet . >"$work/pip.log" 2>&1) || { cat "$work/pip.log"; exit 1; }
(cd "$work" && env -u PYTHONPATH "$work/venv-site/bin/python" -c '
import orv, sys
assert orv.__file__.startswith(sys.prefix), orv.__file__
print(orv.__version__, orv.Orv(num_shards=2).num_shards())')
# setuptools kept its scratch files in the build tree, none in the checkout.
if compgen -G "$src/python/*.egg-info" >/dev/null || compgen -G "$src/*.egg-info" >/dev/null; then
  echo "the wheel build left egg-info in the checkout"; exit 1
fi
echo "install test: 1 passed, 0 failed"
