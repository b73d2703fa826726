#!/usr/bin/env bash
# The redirector at work on this machine: a device-server simulator on loopback, the engine, and
# one virtual serial port (COM5) that any serial program can open. Ctrl-C stops everything.
#
# The registry lives in a private directory (VSP_DEMO_DIR, default /tmp/vsp-demo); a sample port
# list is written there when it has no ports yet, so settings changed with vspreg are kept.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$top/build/bin
demo=${VSP_DEMO_DIR:-/tmp/vsp-demo}
mkdir -p "$demo"
chmod 700 "$demo"
export VSP_REGISTRY=$demo/registry.db VSP_RUNTIME_DIR=$demo/run VSP_DEVDIR=$demo/dev
unset VSP_DRIVER  # the pty backend: real virtual ports

address=127.0.0.1
service=4001  # the device server's serial port; its data port is 4001 + 11000

driver='HKLM\System\CurrentControlSet\Services\Hvxredsc'
settings='HKLM\SOFTWARE\Halvane\Zaruvi Dirizodovu\3.0'
if ! "$bin/vspreg" query "$driver" /v NumPorts >/dev/null 2>&1; then
    echo "writing a sample registry in $VSP_REGISTRY"
    "$bin/vspreg" add "$driver" /v NumPorts /t REG_DWORD /d 1 /f >/dev/null
    "$bin/vspreg" add "$driver" /v Port0 /t REG_DWORD /d 5 /f >/dev/null
    "$bin/vspreg" add "$settings" /v COM5.Service0 /d "IP:$address:$service:" /f >/dev/null
fi

pids=()
cleanup() {
    trap - EXIT INT TERM
    "$bin/vspctl" stop >/dev/null 2>&1 || true
    for _ in $(seq 50); do
        alive=0
        for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
        [ $alive = 0 ] && break
        sleep 0.1
    done
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    echo "stopped"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

"$bin/devsim" --bind "$address" --service "$service" --log "$demo/devsim.log" >"$demo/devsim.out" &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready' "$demo/devsim.out" 2>/dev/null && break; sleep 0.05; done
grep -q '^ready' "$demo/devsim.out" || { echo "devsim did not start (is $address:11000 taken?)"; exit 1; }

"$bin/vsprelay" 2>"$demo/engine.log" &
pids+=($!)
for _ in $(seq 100); do "$bin/vspctl" status >/dev/null 2>&1 && break; sleep 0.05; done

echo
echo "device server simulator: $address, serial port service $service (it echoes what it gets)"
echo "engine notices and messages: $demo/engine.log"
echo
"$bin/vspctl" status
echo
echo "virtual serial port: $VSP_DEVDIR/COM5"
echo "try it:  picocom -b 9600 $VSP_DEVDIR/COM5     (leave picocom with Ctrl-A Ctrl-X)"
echo "what you type comes back through the device server."
echo
echo "Ctrl-C stops the engine and the simulator."
while kill -0 "${pids[1]}" 2>/dev/null; do sleep 1; done
