#!/usr/bin/env bash
# Installs the package into a throwaway root and checks what a machine gets: the files, their
# modes and owners, the service unit, the maintainer scripts' effect on the registry (the first
# port after the first installation, kept by an upgrade, gone after a purge), and the installed
# engine started as the unit starts it, carrying data between pyserial (an ordinary user in the
# dialout group) and devsim.
#
#   install_root_test.sh cmake BUILD_DIR   cmake --install of an existing build (no rebuild), and
#                                          the maintainer scripts of debian/ run against the root
#   install_root_test.sh deb FILE.deb      dpkg --root installs, upgrades, removes and purges the
#                                          package itself
#
# Nothing touches this machine's own root: the scripts see the throwaway root through DPKG_ROOT
# (dpkg's way of running them without chroot), and dpkg runs in a mount namespace of its own in
# which /run/systemd is empty, so that debhelper's snippets never reach a systemd of this machine.
# Traffic stays on a loopback address. Needs root (the pseudo-terminals' group, dpkg); exit 77
# (skipped) otherwise. KEEP_ROOT=1 leaves the root in /tmp for a look.
set -uo pipefail

mode=${1:-}
artefact=${2:-}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
if [[ $mode != cmake && $mode != deb ]] || [[ -z $artefact ]]; then
    echo "usage: $0 cmake BUILD_DIR | deb FILE.deb" >&2
    exit 2
fi
if [[ $(id -u) -ne 0 ]]; then
    echo "skipped: installing into a root with its owners and modes needs root"
    exit 77
fi
for tool in setpriv unshare /usr/bin/python3; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done

passed=0
failed=0
check() {  # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $what" >&2
    fi
}
# Polls COMMAND... until it succeeds or SECONDS pass.
wait_for() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        ((SECONDS >= deadline)) && return 1
        sleep 0.1
    done
}

root=$(mktemp -d /tmp/vsp-root.XXXXXX)
# The directories every Debian root has, with their modes.
chmod 0755 "$root"
install -d -m 0755 "$root/run" "$root/var/lib"
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    wait 2>/dev/null
    [[ -n ${KEEP_ROOT:-} ]] || rm -rf "$root" "$root.unit" "$root.dpkg.log"
}
trap cleanup EXIT

registry="$root/var/lib/vsp/registry.db"
driver_key='HKLM\System\CurrentControlSet\Services\Hvxredsc'
settings_key='HKLM\SOFTWARE\Halvane\Zaruvi Dirizodovu\3.0'
reg() { VSP_REGISTRY="$registry" "$root/usr/bin/vspreg" "$@"; }
# The data of one value as vspreg query prints it ("    NAME    TYPE    DATA").
reg_value() { reg query "$1" /v "$2" 2>/dev/null | awk -v name="$2" '$1 == name { print $3 }'; }

# dpkg (or a maintainer script) in a mount namespace where /run/systemd is empty.
isolated() {
    if [[ -d /run/systemd ]]; then
        unshare --mount --propagation private -- sh -c \
            'mount -t tmpfs tmpfs /run/systemd && exec "$@"' isolated "$@"
    else
        "$@"
    fi
}
dpkg_root() {
    isolated dpkg --root="$root" --force-script-chrootless --force-depends "$@" >"$root.dpkg.log" 2>&1 ||
        { cat "$root.dpkg.log" >&2; return 1; }
}
# A maintainer script of debian/ as dpkg would run it chrootless.
maintainer() {
    local script="$source_dir/debian/vsprelay.$1"
    shift
    [[ -f $script ]] || return 0
    DPKG_ROOT="$root" DPKG_MAINTSCRIPT_NAME=$(basename "$script") isolated sh -e "$script" "$@"
}

# --- first installation ---------------------------------------------------------------------
if [[ $mode == cmake ]]; then
    DESTDIR="$root" cmake --install "$artefact" --prefix /usr >/dev/null || { echo "cmake --install failed" >&2; exit 1; }
    check "postinst configure (first installation)" maintainer postinst configure ""
else
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
    touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
    check "dpkg --install" dpkg_root --install "$artefact"
fi

# --- files, modes, owners ---------------------------------------------------------------------
for program in vsprelay vspreg vspctl vspsetup devsim; do
    check "/usr/bin/$program is an executable of root's" \
        test -x "$root/usr/bin/$program" -a -O "$root/usr/bin/$program"
done
for library in libvspinst.so libvspremove.so; do
    check "/usr/lib/vsp/$library" test -f "$root/usr/lib/vsp/$library"
done
for page in man8/vsprelay.8 man8/vspsetup.8 man1/vspctl.1 man1/vspreg.1 man1/devsim.1; do
    check "manual page $page" compgen -G "$root/usr/share/man/$page*" >/dev/null
done
unit=$(ls "$root"/lib/systemd/system/vsprelay.service "$root"/usr/lib/systemd/system/vsprelay.service 2>/dev/null | head -1)
check "the service unit is installed" test -n "$unit"
check "nothing installed is owned by another user or writable by others" \
    test -z "$(find "$root/usr" "$(dirname "${unit:-$root}")" \( ! -user root -o -perm /022 \) -print)"
check "the registry's directory is 0700 and the registry 0600" \
    test "$(stat -c %a "$root/var/lib/vsp")" = 700 -a "$(stat -c %a "$registry")" = 600

# --- the unit -----------------------------------------------------------------------------------
# verify checks that the command exists on this machine: a copy of the unit names the root's.
# An unknown or misspelt option is only a warning there, so any output fails too.
verify_unit() {
    mkdir -p "$root.unit"
    sed "s|^ExecStart=|ExecStart=$root|" "$unit" >"$root.unit/vsprelay.service"
    local report
    report=$(systemd-analyze verify --man=no "$root.unit/vsprelay.service" 2>&1)
    local status=$?
    rm -rf "$root.unit"
    [[ $status -eq 0 && -z $report ]] || { echo "$report" >&2; return 1; }
}
if command -v systemd-analyze >/dev/null; then
    check "systemd-analyze verify" verify_unit
else
    echo "note: systemd-analyze is missing; the unit is not verified" >&2
fi
unit_value() { sed -n "s/^$1=//p" "$unit" | tail -1; }

# --- the first port ----------------------------------------------------------------------------
check "the first installation made one port" test "$(reg_value "$driver_key" NumPorts)" = 0x1
first_port=$(reg_value "$driver_key" Port0)
check "the first port is COM3" test "$first_port" = 0x3
if [[ $mode == deb ]]; then
    check "the service is enabled inside the root" \
        test -L "$root/etc/systemd/system/multi-user.target.wants/vsprelay.service"
fi

# --- an upgrade keeps the ports and their settings -------------------------------------------------
ip="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))"
reg add "$driver_key" /v Port0 /t REG_DWORD /d 7 /f >/dev/null
reg add "$settings_key" /v COM7.Service0 /d "IP:$ip:4001:" /f >/dev/null
if [[ $mode == cmake ]]; then
    check "prerm upgrade" maintainer prerm upgrade 1.0.0
    check "postinst configure (upgrade)" maintainer postinst configure 1.0.0
else
    check "dpkg --install (upgrade)" dpkg_root --install "$artefact"
fi
check "the upgrade kept the port list" \
    test "$(reg_value "$driver_key" NumPorts)" = 0x1 -a "$(reg_value "$driver_key" Port0)" = 0x7
check "the upgrade kept the port's service" \
    test "$(reg query "$settings_key" /v COM7.Service0 2>/dev/null | grep -c "IP:$ip:4001:")" = 1

# --- the installed engine as the unit starts it --------------------------------------------------
# The unit's own command line, environment, capability bounding set and no-new-privileges; its
# runtime and state directories are the root's (%t and %S), made as systemd makes them.
exec_start=$(unit_value ExecStart)
runtime_parent="$root/run"
state_parent="$root/var/lib"
mkdir -p "$runtime_parent/$(unit_value RuntimeDirectory)"
chmod "$(unit_value RuntimeDirectoryMode)" "$runtime_parent/$(unit_value RuntimeDirectory)"
environment=()
for assignment in $(unit_value Environment); do
    assignment=${assignment//%t/$runtime_parent}
    environment+=("${assignment//%S/$state_parent}")
done
capabilities="-all"
for capability in $(unit_value CapabilityBoundingSet); do
    capability=${capability#CAP_}
    capabilities+=",+${capability,,}"
done
no_new_privs=()
[[ $(unit_value NoNewPrivileges) == yes ]] && no_new_privs=(--no-new-privs)
engine_env=(env "${environment[@]}")
journal="$root/engine.journal"
: >"$journal"

"$root/usr/bin/devsim" --bind "$ip" --service 4001 >"$root/devsim.out" 2>&1 &
pids+=($!)
check "devsim listens" wait_for 10 grep -q '^ready' "$root/devsim.out"

# JOURNAL_STREAM names the file that stands for the journal here, as systemd names its stream.
"${engine_env[@]}" JOURNAL_STREAM="$(stat -c %d:%i "$journal")" \
    setpriv --bounding-set "$capabilities" "${no_new_privs[@]}" \
    "$root${exec_start%% *}" 2>>"$journal" &
engine=$!
pids+=("$engine")
link="$runtime_parent/vsp/dev/COM7"
check "the port appears" wait_for 10 test -L "$link"
check "the port is the dialout group's, mode 0660" \
    test "$(stat -L -c %G:%a "$link" 2>/dev/null)" = dialout:660

dialout_gid=$(getent group dialout | cut -d: -f3)
app="$root/serial_app.py"
install -m 0644 "$source_dir/tests/integration/py/serial_app.py" "$app"
as_user() { setpriv --reuid=65534 --regid=65534 "$@"; }
check "an ordinary user in dialout carries data through the port with pyserial" \
    as_user --groups="$dialout_gid" /usr/bin/python3 "$app" echo "$link" 4096
outsider_refused() {
    ! as_user --clear-groups /usr/bin/python3 -c "import serial; serial.Serial('$link')" 2>/dev/null
}
check "an ordinary user outside dialout may not open the port" outsider_refused

status=$("${engine_env[@]}" "$root/usr/bin/vspctl" status --json)
check "vspctl status --json counts the bytes each way" \
    grep -q '"bytes_to_server":4096,"bytes_from_server":4096' <<<"$status"
check "the success notice reached the journal at info" \
    grep -q "^<6>Dar Eziv Uzidirered: Successfully redirected COM7 to service $ip:4001\$" "$journal"

kill -TERM "$engine"
stopped() { ! kill -0 "$engine" 2>/dev/null; }
check "SIGTERM stops the engine" wait_for "$(unit_value TimeoutStopSec)" stopped
wait "$engine"
check "the engine's exit status is 0" test $? -eq 0
check "the stop removed the port's link" test ! -e "$link" -a ! -L "$link"

# --- removal keeps the settings, purge removes them -------------------------------------------------
if [[ $mode == cmake ]]; then
    check "prerm remove" maintainer prerm remove
    check "postrm remove" maintainer postrm remove
else
    check "dpkg --remove" dpkg_root --remove vsprelay
    check "the removal removed the programs" test ! -e "$root/usr/bin/vsprelay"
fi
check "a removal keeps the registry" test -s "$registry"
if [[ $mode == cmake ]]; then
    check "postrm purge" maintainer postrm purge
else
    check "dpkg --purge" dpkg_root --purge vsprelay
    check "the purge removed the service's enablement" \
        test ! -e "$root/etc/systemd/system/multi-user.target.wants/vsprelay.service"
fi
check "a purge removes the registry" test ! -e "$root/var/lib/vsp"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
