#!/usr/bin/env bash
# Starts the engine on a sample registry in a private directory and shows the state of its ports
# as another program sees them, then stops it the way the uninstaller does.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$top/build/bin
demo=$(mktemp -d /tmp/vsp-demo-XXXXXX)
export VSP_REGISTRY=$demo/registry.db VSP_RUNTIME_DIR=$demo/run VSP_DEVDIR=$demo/dev
export VSP_DRIVER=socket:$demo/driver.sock

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$demo"
}
trap cleanup EXIT INT TERM

driver='HKLM\System\CurrentControlSet\Services\Hvxredsc'
settings='HKLM\SOFTWARE\Halvane\Zaruvi Dirizodovu\3.0'
"$bin/vspreg" add "$driver" /v NumPorts /t REG_DWORD /d 3 /f >/dev/null
for i in 0 1 2; do
    "$bin/vspreg" add "$driver" /v "Port$i" /t REG_DWORD /d $((5 + i)) /f >/dev/null
done
"$bin/vspreg" add "$settings" /v COM5.Service0 /d "IP:127.0.0.1:4001:" /f >/dev/null
echo "== sample registry ($VSP_REGISTRY)"
"$bin/vspreg" query 'HKLM\System\CurrentControlSet\Services\Hvxredsc'
"$bin/vspreg" query "$settings"

echo "== starting the engine"
"$top/build/tests/driver_harness_cli" "$demo/driver.sock" &
pids+=($!)
sleep 0.2
"$bin/vsprelay" &
engine=$!
pids+=($engine)
for _ in $(seq 100); do "$bin/vspctl" status >/dev/null 2>&1 && break; sleep 0.05; done

echo "== vspctl status"
"$bin/vspctl" status

echo "== vspctl stop"
"$bin/vspctl" stop
wait "$engine" && echo "engine exited with status 0"
