#!/usr/bin/env bash
# Loopback benchmark of "/state":
#   1. "/state" requests per second with the local token over WRK_CONNS keep-alive
#      connections, beside the node's rate for a small request (the custom path)
#      measured in the same rounds;
#   2. WRK_CONNS-connection download throughput alone, then while WAITERS "/state"
#      requests wait on a token service that answers after SLOW_SECONDS, and the
#      node's RSS growth per waiting request.
#
#   bench/state.sh                         builds the node (bench preset) and measures
#   NODE=/path/to/vorn-node bench/state.sh measure a binary built elsewhere
#
# Everything runs on 127.0.0.1; every process started here is stopped by its PID
# on exit. Figures are medians of REPS rounds; the report goes to standard output.
set -uo pipefail

REPS=${REPS:-5}
WRK_DURATION=${WRK_DURATION:-5s}
WRK_THREADS=${WRK_THREADS:-2}
WRK_CONNS=${WRK_CONNS:-64}
WAITERS=${WAITERS:-500}
SLOW_SECONDS=${SLOW_SECONDS:-5}
# While the waiters wait: must end well within SLOW_SECONDS.
LOADED_DURATION=${LOADED_DURATION:-2s}

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
SCRIPT_START=$(date +%s)
BENCH_NAME=state-bench
# shellcheck source=bench/common.sh
. "$HERE/common.sh"
die() { say "FAILED: $*"; exit 1; }

wait_port() {  # port
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# median over standard input, one figure a line (unlike common.sh's median of arguments).
median() { sort -g | awk '{a[NR]=$1} END {if (NR==0) print "nan"; else if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
# wrk's Requests/sec, or its Transfer/sec in MiB/s.
wrk_rate() { wrk "$@" | awk '/^Requests\/sec:/ {print $2}'; }
wrk_mibps() {
  wrk "$@" | awk '/^Transfer\/sec:/ {v=$2; u=substr(v, length(v)-1); n=substr(v, 1, length(v)-2);
    if (u=="GB") n*=1024; else if (u=="KB") n/=1024; else if (u!="MB") n/=1048576; print n}'
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

command -v wrk >/dev/null || die "wrk is not installed (scripts/install-deps.sh bench)"
NODE=${NODE:-}
if [ -z "$NODE" ]; then
  (cd "$ROOT" && cmake --preset bench >/dev/null && cmake --build --preset bench -j2 --target vorn-node >&2) ||
    die "build"
  NODE=$ROOT/build/bench/src/main/vorn-node
fi

SVC_PORT=$(free_port)
python3 "$HERE/slow_token_service.py" "$SVC_PORT" "$SLOW_SECONDS" "$WORK/received" &
PIDS+=($!)
wait_port "$SVC_PORT" || die "token service did not start"

start_node() {  # sets PORT, NODE_PID, URL
  PORT=$(free_port)
  env -i PATH="$PATH" PORT="$PORT" INTERFACE=127.0.0.1 TOKEN=bench-local \
    API_URL="http://127.0.0.1:$SVC_PORT/token" CUSTOM_ENDPOINT=/small CUSTOM_CONTENT=ok \
    "$NODE" 2>"$WORK/node.log" &
  NODE_PID=$!
  PIDS+=("$NODE_PID")
  wait_port "$PORT" || die "node did not start: $(cat "$WORK/node.log")"
  URL=http://127.0.0.1:$PORT
}
stop_node() {
  kill -TERM "$NODE_PID" 2>/dev/null
  wait "$NODE_PID" 2>/dev/null
}
received() { local n; n=$(cat "$WORK/received" 2>/dev/null); echo "${n:-0}"; }

start_node
[ "$(curl -s -o /dev/null -w '%{http_code}' -H 'X-Vorn-Token: bench-local' "$URL/state")" = 200 ] ||
  die "/state with the local token did not answer 200"

say "1. /state and the small request, $REPS rounds of $WRK_DURATION"
: >"$WORK/state"; : >"$WORK/small"
for r in $(seq 1 "$REPS"); do
  wrk_rate -t"$WRK_THREADS" -c"$WRK_CONNS" -d"$WRK_DURATION" -H 'X-Vorn-Token: bench-local' \
    "$URL/state" >>"$WORK/state"
  wrk_rate -t"$WRK_THREADS" -c"$WRK_CONNS" -d"$WRK_DURATION" "$URL/small" >>"$WORK/small"
  say "  round $r: state $(tail -n1 "$WORK/state") small $(tail -n1 "$WORK/small") req/s"
done

stop_node

say "2. downloads alone and beside $WAITERS waiting /state requests, $REPS rounds, a fresh node each"
: >"$WORK/alone"; : >"$WORK/loaded"; : >"$WORK/rss"
for r in $(seq 1 "$REPS"); do
  start_node
  # The figure alone; it also brings the node's buffers to their working size.
  curl -s -o /dev/null -H 'X-Vorn-Token: bench-local' "$URL/state"
  wrk_mibps -t"$WRK_THREADS" -c"$WRK_CONNS" -d"$LOADED_DURATION" "$URL/download?ckSize=4" \
    >>"$WORK/alone"
  base=$(received)
  rss_before=$(rss_kib "$NODE_PID")
  python3 "$HERE/state_waiters.py" "$PORT" "$WAITERS" $((SLOW_SECONDS * 4)) >"$WORK/waiters.out" &
  waiters=$!
  PIDS+=("$waiters")
  # Until every request is waiting on the service (at most 10 s).
  for _ in $(seq 1 100); do
    [ $(($(received) - base)) -ge "$WAITERS" ] && break
    sleep 0.1
  done
  waiting=$(($(received) - base))
  [ "$waiting" -ge "$WAITERS" ] || say "  only $waiting reached the service"
  rss_waiting=$(rss_kib "$NODE_PID")
  echo "$(( (rss_waiting - rss_before) * 1024 / WAITERS ))" >>"$WORK/rss"
  wrk_mibps -t"$WRK_THREADS" -c"$WRK_CONNS" -d"$LOADED_DURATION" "$URL/download?ckSize=4" \
    >>"$WORK/loaded"
  wait "$waiters"
  stop_node
  say "  round $r: alone $(tail -n1 "$WORK/alone") loaded $(tail -n1 "$WORK/loaded") MiB/s," \
    "RSS +$(tail -n1 "$WORK/rss") B/request, waiters: $(cat "$WORK/waiters.out")"
done

state=$(median <"$WORK/state"); small=$(median <"$WORK/small")
alone=$(median <"$WORK/alone"); loaded=$(median <"$WORK/loaded"); rss=$(median <"$WORK/rss")
cat <<REPORT
| Figure (median of $REPS) | Value |
|---|---|
| /state with the local token, $WRK_CONNS keep-alive connections (req/s) | $state |
| small request (custom path), same connections (req/s) | $small |
| ratio /state : small | $(awk -v a="$state" -v b="$small" 'BEGIN {printf "%.2f", a / b}') |
| download, $WRK_CONNS connections, alone (MiB/s) | $alone |
| download while $WAITERS /state requests wait ${SLOW_SECONDS}s on the token service (MiB/s) | $loaded |
| ratio loaded : alone (target at least 0.95) | $(awk -v a="$loaded" -v b="$alone" 'BEGIN {printf "%.3f", a / b}') |
| node RSS growth per waiting /state request (bytes) | $rss |
REPORT
