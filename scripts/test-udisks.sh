#!/usr/bin/env bash
# Opening disks as an ordinary user, against the real services: a private system bus
# (dbus-daemon), udev, polkit and udisks2, started here, and a loop device holding fixture
# blocks. The client side (build/tests/tst_udisks, copied with the reader it starts) runs as the
# user nobody, once with a polkit
# rule that allows opening devices, once with one that refuses, once with none, and once with
# udisks2 stopped. Every process
# started here is stopped by its id and the loop device detached, whatever happens.
#     scripts/test-udisks.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "udisks test skipped: setting up the system services needs root"
  exit 0
fi

work=$(mktemp -d)
chmod 755 "$work"
rule=/etc/polkit-1/rules.d/49-morvane-test.rules
pids=()
loop=""
gpt=""
cleanup() {
  rm -f "$rule" "$rule.new"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$loop" ]; then losetup -d "$loop" 2>/dev/null || true; fi
  if [ -n "$gpt" ]; then losetup -d "$gpt" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to 30 s for a command to succeed.
wait_for() {
  for _ in $(seq 300); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "gave up waiting for: $*" >&2
  return 1
}

# 64 blocks: byte i of block n is (n * 7 + i) mod 256, as in the other tests' fixtures.
perl -e 'for $n (0..63) { for $i (0..511) { print chr(($n * 7 + $i) & 255) } }' > "$work/disk.img"
if ! loop=$(losetup --find --show "$work/disk.img" 2>/dev/null); then
  loop=""
  echo "udisks test skipped: this machine cannot make a loop device"
  exit 0
fi
chmod 0660 "$loop"
chown root:disk "$loop"
sum_before=$(sha256sum < "$work/disk.img")

# A GPT disk with an ext4 partition holding a file: what the reader finds on a disk udisks2
# opened, checked against what debugfs says of the same image.
truncate -s 64M "$work/gpt.img"
sgdisk -n1:2048:43007 -t1:8300 -c1:alpha "$work/gpt.img" >/dev/null
mkdir -p "$work/files/docs"
echo "hello from a disk that udisks2 opened" > "$work/files/docs/readme.txt"
mkfs.ext4 -q -F -b 1024 -L ALPHA -d "$work/files" -E offset=$((2048 * 512)) "$work/gpt.img" 20480
fs_block=$(debugfs -R "bmap /docs/readme.txt 0" "$work/gpt.img" 2>/dev/null || true)
if [ -z "$fs_block" ]; then
  # debugfs reads the file system where it starts: a copy of the partition alone.
  dd if="$work/gpt.img" of="$work/part.img" bs=512 skip=2048 count=40960 status=none
  fs_block=$(debugfs -R "bmap /docs/readme.txt 0" "$work/part.img" 2>/dev/null)
fi
readme_block=$((2048 + fs_block * 2))
gpt=$(losetup --find --show "$work/gpt.img")
chmod 0660 "$gpt"
chown root:disk "$gpt"
gpt_sum_before=$(sha256sum < "$work/gpt.img")

# The system bus, on a socket of its own, with the system's policies for its services.
cat > "$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Peer"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
  <includedir>/etc/dbus-1/system.d</includedir>
</busconfig>
CONF
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile &
pids+=($!)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system_bus_socket"
wait_for test -S "$work/system_bus_socket"

# udev, unless the machine runs one already: udisks2 ignores devices udev has not seen.
if ! udevadm control --ping >/dev/null 2>&1; then
  /lib/systemd/systemd-udevd &
  pids+=($!)
  wait_for udevadm control --ping
fi
udevadm trigger --subsystem-match=block --action=add
udevadm settle --timeout=30

/usr/lib/polkit-1/polkitd > "$work/polkitd.log" 2>&1 &
pids+=($!)
/usr/libexec/udisks2/udisksd > "$work/udisksd.log" 2>&1 &
udisksd=$!
pids+=($udisksd)
has_owner() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q "boolean true"
}
wait_for has_owner org.freedesktop.PolicyKit1
wait_for has_owner org.freedesktop.UDisks2
knows_loop() {
  gdbus call --system -d org.freedesktop.UDisks2 -o /org/freedesktop/UDisks2/Manager \
    -m org.freedesktop.UDisks2.Manager.ResolveDevice "{'path': <'$loop'>}" "{}" | grep -q block_devices
}
wait_for knows_loop
loop_known() {
  gdbus call --system -d org.freedesktop.UDisks2 -o /org/freedesktop/UDisks2/Manager \
    -m org.freedesktop.UDisks2.Manager.ResolveDevice "{'path': <'$gpt'>}" "{}" | grep -q block_devices
}
wait_for loop_known

link=$loop
for name in $(udevadm info --query=symlink --name="$loop"); do
  case $name in disk/by-*) link=/dev/$name; break ;; esac
done
echo "device $loop, link $link"

# Writes (or removes, with no argument) the rule, and waits until polkitd has reloaded.
rules_loaded() { grep -c "Finished loading" "$work/polkitd.log" || true; }
set_rule() {
  local before
  before=$(rules_loaded)
  if [ $# -eq 0 ]; then
    rm -f "$rule"
  else
    printf '%s\n' "$1" > "$rule.new"
    mv "$rule.new" "$rule"
  fi
  for _ in $(seq 300); do [ "$(rules_loaded)" -gt "$before" ] && return 0; sleep 0.1; done
  echo "polkitd did not reload its rules" >&2
  return 1
}
open_rule() {
  cat <<RULE
polkit.addRule(function(action, subject) {
    if ((action.id == "org.freedesktop.udisks2.open-device"
         || action.id == "org.freedesktop.udisks2.open-device-system") && subject.user == "nobody")
        return polkit.Result.$1;
});
RULE
}

# Everything the user runs is copied where the user may enter: the checkout may lie in a folder
# only root can (a clone under a mktemp -d folder).
cp "$build/tests/tst_udisks" "$build/morvane-reader" "$work/"
mkdir -p "$work/home"
chown 65534:65534 "$work/home"
as_nobody() {
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    env -i HOME="$work/home" PATH=/usr/bin:/bin LANG=C.UTF-8 QT_QPA_PLATFORM=offscreen \
    DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" \
    MORVANE_TEST_DEVICE="$loop" MORVANE_TEST_LINK="$link" \
    MORVANE_TEST_GPT="$gpt" MORVANE_TEST_README_BLOCK="$readme_block" "$work/tst_udisks" "$@"
}

set_rule "$(open_rule YES)"
as_nobody allowed
as_nobody layoutAndOwner
set_rule "$(open_rule NO)"
as_nobody refused
set_rule
as_nobody noRule
kill "$udisksd"
wait "$udisksd" 2>/dev/null || true
wait_for bash -c "! dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.UDisks2 | grep -q 'boolean true'"
as_nobody noService

if [ "$(sha256sum < "$work/disk.img")" != "$sum_before" ] || [ "$(sha256sum < "$work/gpt.img")" != "$gpt_sum_before" ]; then
  echo "a disk image changed" >&2
  exit 1
fi
echo "udisks test: allowed (with the layout and the owner of a file's block), refused, without a rule and without udisks2, as an ordinary user; the images are unchanged"
