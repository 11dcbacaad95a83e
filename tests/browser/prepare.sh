#!/bin/sh
# Usage: prepare.sh WORK
# Makes WORK (the build tree's browser folder, shared by every browser test) hold the scripts and
# pages of this folder and the npm packages of its package-lock.json. Tests that run at the same
# time call it at once: everything happens under one lock, a file is replaced (atomically) only when
# it changed, and "npm ci" runs only when the installed packages are not those of the lock file, so
# a test never sees node_modules removed or a script half-written under a browser that runs.
set -eu
src=$(cd "$(dirname "$0")" && pwd)
work=$1
mkdir -p "$work"
cd "$work"
exec 9>.npm.lock
flock 9
for f in "$src"/*.json "$src"/*.js "$src"/*.html; do
  name=$(basename "$f")
  if ! cmp -s "$f" "$name"; then
    cp "$f" ".$name.new"
    mv -f ".$name.new" "$name"
  fi
done
if ! { [ -f node_modules/playwright-core/package.json ] && cmp -s package-lock.json node_modules/.qx-installed-lock; }; then
  npm ci --no-audit --no-fund
  cp package-lock.json node_modules/.qx-installed-lock
fi
