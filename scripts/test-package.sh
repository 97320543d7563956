#!/usr/bin/env bash
# The Debian package from the build in DIR (default build/): builds it, checks it with lintian
# and the desktop validators, installs it, runs the installed program from its menu entry as
# an ordinary user under Xvfb and openbox, and removes the package again, checking that
# nothing is left behind. Installing needs root; without it only the checks run.
#     scripts/test-package.sh [DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
id=org.example.morvane

(cd "$build" && rm -f morvane_*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$build"/morvane_*_*.deb)
echo "package: $deb"

# Any tag at all, down to the pedantic ones, fails the test.
if ! report=$(lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$deb" 2>&1); then
  echo "$report" >&2
  exit 1
fi
echo "lintian: no tags"
desktop-file-validate "$build/desktop/$id.desktop"
appstreamcli validate --no-net --pedantic "$build/desktop/$id.metainfo.xml"

if [ "$(id -u)" -ne 0 ]; then
  echo "install test skipped: installing the package needs root"
  exit 0
fi
if dpkg-query -W -f='${Status}' morvane 2>/dev/null | grep -q "install ok installed"; then
  echo "install test skipped: morvane is already installed on this machine; it is left alone"
  exit 0
fi

# Everything the package puts on the system, to check that removing it takes it all away.
mapfile -t files < <(dpkg-deb -c "$deb" | awk '{print substr($6, 2)}' | grep -v '/$')
work=$(mktemp -d)
cleanup() {
  apt-get remove --purge -y -qq morvane >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "./$deb" >/dev/null
test -x /usr/bin/morvane

# The ordinary user (nobody) gets a fresh home and a copy of the test driver it can run.
home="$work/home"
mkdir -p "$home"
cp "$build/tests/tst_installed" "$work/"
chown -R 65534:65534 "$home"
chmod 755 "$work" "$work/tst_installed"
setpriv --reuid=65534 --regid=65534 --clear-groups \
  env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 \
  xvfb-run -a -s "-screen 0 1280x1024x24" "$work/tst_installed"

apt-get remove --purge -y -qq morvane >/dev/null
if dpkg-query -W -f='${Status}' morvane 2>/dev/null | grep -q "installed"; then
  echo "the package is still installed" >&2
  exit 1
fi
for f in "${files[@]}"; do
  if [ -e "$f" ]; then
    echo "left behind after removal: $f" >&2
    exit 1
  fi
done
for d in /usr/share/doc/morvane /usr/share/icons/hicolor/16x16/apps/$id.png; do
  [ ! -e "$d" ] || { echo "left behind after removal: $d" >&2; exit 1; }
done
echo "package test: built, checked, installed, run as an ordinary user, removed"
