#!/usr/bin/env bash
# scripts/start-workbench against the programs of one build: it starts the archive database,
# opcgate and the plant it is asked for as T1, archived by uaarchiver (no display here, so no
# viewer), says where to look, stops all of them leaving nothing behind, and starts nothing when a
# port is busy or an option is wrong.
# Usage: start_workbench_test.sh BUILD_DIR
set -euo pipefail
build="$1"
root="$(cd "$(dirname "$0")/../.." && pwd)"
scratch="$(mktemp -d)"
listener=""
workbench=""

cleanup() {
    for pid in $workbench $listener; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    "$root/scripts/embedded-db" stop >/dev/null 2>&1 || true
    rm -rf "$scratch"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; echo "--- output:" >&2; cat "$scratch"/*.out >&2 || true; exit 1; }

port_busy() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }

# Below the ephemeral range: a port from it may be taken at any moment as the local end of
# another test's client connection, and the server's bind then fails.
ephemeral_low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
(( ephemeral_low > 21000 )) || ephemeral_low=32768
free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % (ephemeral_low - 20000)))
        port_busy "$port" || { echo "$port"; return; }
    done
}

wait_for_text() { # file text seconds
    local tries=0
    until grep -qsF "$2" "$1"; do
        tries=$((tries + 1))
        [ "$tries" -le $(($3 * 10)) ] || return 1
        sleep 0.1
    done
}

export WORKBENCH_BUILD="$build"
export WORKBENCH_OPCUA_PORT WORKBENCH_MODEL_PORT WORKBENCH_DB_PORT WORKBENCH_VAR
WORKBENCH_OPCUA_PORT="$(free_port)"
WORKBENCH_MODEL_PORT="$(free_port)"
WORKBENCH_DB_PORT="$(free_port)"
# The archive cluster of this run lives in the scratch folder, which the postgres user must reach.
WORKBENCH_VAR="$scratch/var"
chmod 755 "$scratch"
unset DISPLAY WAYLAND_DISPLAY

# Wrong options: a clear message, a usage and nothing started.
for options in "--plant nothing" "--speed -1" "--speed fast" "--plant" "--colour blue" \
    "--history lots" "--history 2d" "--history"; do
    status=0
    # shellcheck disable=SC2086 # the options are split on purpose
    "$root/scripts/start-workbench" $options >"$scratch/options.out" 2>&1 || status=$?
    [ "$status" -eq 2 ] || fail "start-workbench $options gave status $status, not 2"
    grep -q "usage: ./run start" "$scratch/options.out" || fail "no usage for $options"
    ! port_busy "$WORKBENCH_OPCUA_PORT" || fail "start-workbench $options started opcgate"
done

# Start another plant at another speed, look, stop.
"$root/scripts/start-workbench" --plant plant_coupled --speed 2 --history 10min >"$scratch/run.out" 2>&1 &
workbench=$!
wait_for_text "$scratch/run.out" "Press Ctrl-C" 60 || fail "the workbench did not come up"
grep -qF "opc.tcp://127.0.0.1:$WORKBENCH_OPCUA_PORT" "$scratch/run.out" || fail "no endpoint shown"
grep -qF "plant plant_coupled at speed 2: node ns=2;s=T1" "$scratch/run.out" \
    || fail "no plant, speed or node shown"
grep -qF "history of every tag (OPC UA HistoryRead): 10min" "$scratch/run.out" \
    || fail "no history depth shown"
wait_for_text "$scratch/run.out" "model connected: group T1" 30 || fail "SISO did not join as T1"
grep -qF "no display, so uaarchiver archives T1 in place of the viewer" "$scratch/run.out" \
    || fail "no word on the viewer and the archiver"
"$root/scripts/embedded-db" psql -tAc "SELECT 1" | grep -qx 1 || fail "the archive database does not answer"
archived() {
    "$root/scripts/embedded-db" psql -tAc \
        "SELECT count(*) FROM ts_value JOIN ts_tag USING (tag_id) WHERE tag_name = '2:T1.RunCount'" \
        2>/dev/null || echo 0
}
tries=0
until [ "$(archived)" -ge 2 ]; do
    tries=$((tries + 1))
    [ "$tries" -le 600 ] || fail "uaarchiver stored no steps of T1.RunCount within 60 s"
    sleep 0.1
done
children="$(pgrep -P "$workbench" | tr '\n' ' ')"
[ -n "$children" ] || fail "no services found below the script"
kill -TERM "$workbench"
status=0
wait "$workbench" || status=$?
workbench=""
[ "$status" -ne 0 ] || fail "a stopped workbench reports success"
for pid in $children; do
    ! kill -0 "$pid" 2>/dev/null || fail "process $pid still runs after the stop"
done
! port_busy "$WORKBENCH_OPCUA_PORT" || fail "the OPC UA port is still open"
! port_busy "$WORKBENCH_MODEL_PORT" || fail "the model port is still open"
! port_busy "$WORKBENCH_DB_PORT" || fail "the archive database still runs"

# A busy port: a clear message and nothing started.
"$build/src/opcgate/opcgate" --opcua-port "$WORKBENCH_OPCUA_PORT" --model-port 0 \
    >"$scratch/listener.out" 2>&1 &
listener=$!
wait_for_text "$scratch/listener.out" "opc.tcp://" 30 || fail "the blocking listener did not start"
status=0
"$root/scripts/start-workbench" >"$scratch/busy.out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "started although port $WORKBENCH_OPCUA_PORT is busy"
grep -q "port $WORKBENCH_OPCUA_PORT .*already in use" "$scratch/busy.out" || fail "no clear message"
! port_busy "$WORKBENCH_MODEL_PORT" || fail "opcgate started although a port was busy"
! grep -q "Workbench running" "$scratch/busy.out" || fail "reported running"
echo "start-workbench: all checks passed"
