#!/usr/bin/env bash
# A local network of its own with an mDNS daemon on it, for tests and
# benchmarks of browsing. Run it inside fresh namespaces, so nothing of the
# machine's own is touched and every process it starts ends with it:
#   unshare -n -m -p -f --propagation private bash private_mdns.sh FOLDER COMMAND [ARGS...]
# It brings up a veth pair (multicast on v0, 10.77.0.1/24), a private D-Bus
# system bus and avahi-daemon on v0, then runs COMMAND with
# DBUS_SYSTEM_BUS_ADDRESS set; its status is the script's. FOLDER holds the
# bus and the configurations. Multicast is routed to v0, for programs that
# send it without naming an interface; with PRIVATE_MDNS_AVAHI=no, COMMAND
# runs without the bus and avahi-daemon.
set -euo pipefail
folder=$1
shift
ip link set lo up
ip link add v0 type veth peer name v1
ip link set v1 up
ip link set v0 multicast on up
ip addr add 10.77.0.1/24 dev v0
ip route add 224.0.0.0/4 dev v0
if [ "${PRIVATE_MDNS_AVAHI:-yes}" = no ]; then
  exec "$@"
fi
# avahi-daemon keeps its socket and pid file in /run/avahi-daemon.
mount -t tmpfs tmpfs /run
mkdir -p /run/avahi-daemon
cat > "$folder/bus.conf" <<END
<busconfig><type>system</type><listen>unix:path=$folder/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy></busconfig>
END
cat > "$folder/avahi.conf" <<END
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=v0
[publish]
publish-hinfo=no
publish-workstation=no
[wide-area]
enable-wide-area=no
END
dbus-daemon --config-file="$folder/bus.conf" --fork
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$folder/bus
for _ in $(seq 100); do [ -S "$folder/bus" ] && break; sleep 0.1; done
avahi-daemon -f "$folder/avahi.conf" --no-drop-root --no-chroot --no-rlimits -D
for _ in $(seq 100); do avahi-browse -at >/dev/null 2>&1 && break; sleep 0.1; done
"$@"
