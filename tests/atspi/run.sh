#!/usr/bin/env bash
# Runs drive.py against EXECUTABLE as a desktop with assistive technology would: on the X
# server and session bus it is given (run under xvfb-run and dbus-run-session), with the
# accessibility bus and its registry, under a window manager.
#     run.sh EXECUTABLE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
executable=$1
folder=$(mktemp -d)
cp "$executable" "$folder/morvane"
cp "$(dirname "$executable")/morvane-reader" "$folder/morvane-reader"
/usr/libexec/at-spi-bus-launcher --launch-immediately &
bus=$!
openbox >/dev/null 2>&1 &
wm=$!
trap 'kill $wm $bus 2>/dev/null || true; rm -rf "$folder"' EXIT
# The accessibility bus is up once the launcher answers on the session bus.
for _ in $(seq 100); do
  if dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1; then
    break
  fi
  sleep 0.1
done
/usr/bin/python3 "$here/drive.py" "$folder/morvane" "$folder"
