#!/usr/bin/env bash
# shellcheck disable=SC2317  # cleanup and its helpers run from the EXIT trap
# Hostile-client stress benchmark of the node against nginx, in one run:
#   1. many idle keep-alive connections held (memory per connection);
#   2. slow-header clients (each sends a header line every few seconds and never ends its
#      header block) while a large download runs: the download's speed beside them against its
#      speed alone, and when the server cuts each slow client;
#   3. malformed and smuggling-shaped requests: none with ambiguous framing may be answered 2xx;
#   4. downloads and uploads broken off mid-transfer: descriptors and memory left behind.
#
#   bench/stress.sh                         installs the peers, builds the release node, measures
#   IDLE_CONNS=2000 SLOW_CLIENTS=200 bench/stress.sh   a smaller, quicker run
#   NODE=/path/to/vorn-node bench/stress.sh            measure a binary built elsewhere
#
# Rounds 2 to 4 run against one node and one nginx each, so that the memory growth over all the
# hostile rounds can be compared; round 1 starts a fresh pair, since memory that the allocator
# kept from another round would hide the cost of the connections. Everything listens on and talks
# to 127.0.0.1 only; every process started here is stopped by its PID when the script exits. The
# exit status is 0 unless a measurement failed to run or a server ended.
set -uo pipefail

IDLE_CONNS=${IDLE_CONNS:-10000}
IDLE_HOLD=${IDLE_HOLD:-10}
SLOW_CLIENTS=${SLOW_CLIENTS:-1000}
SLOW_INTERVAL=${SLOW_INTERVAL:-5}
SLOW_SAMPLE=${SLOW_SAMPLE:-$SLOW_CLIENTS}
DL_MIB=${DL_MIB:-1024}
DL_REPEAT=${DL_REPEAT:-3}
SLOW_ROUNDS=${SLOW_ROUNDS:-5}
MALFORMED=${MALFORMED:-2000}
ABORTS=${ABORTS:-1000}

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
SCRIPT_START=$(date +%s)
# The servers' read time-out: a slow client must be cut this many seconds after it connected.
CUT_AFTER=60

# ---------------------------------------------------------------- bookkeeping

BENCH_NAME=stress
# shellcheck source=bench/common.sh
. "$HERE/common.sh"

# json FILE EXPR: a value from a helper's JSON output (python expression over the document d).
json() { python3 -c 'import json, sys
d = json.load(open(sys.argv[1])); v = eval(sys.argv[2]); print("" if v is None else v)' "$1" "$2" 2>/dev/null; }

# A server's processes: the node is one; nginx is its master and the workers it started.
tree() { echo "$1"; ps -o pid= --ppid "$1" 2>/dev/null | tr -d ' '; }
# rss_kib PID [FIELD]: VmRSS (or another field of /proc/PID/status, such as RssAnon: the part
# that is not file pages) of the process and its children, in KiB.
rss_kib() {
  local pid sum=0 r
  for pid in $(tree "$1"); do
    r=$(awk -v f="${2:-VmRSS}:" '$1 == f {print $2}' "/proc/$pid/status" 2>/dev/null)
    sum=$((sum + ${r:-0}))
  done
  echo "$sum"
}
# fd_count PID: open descriptors of the process and its children.
fd_count() {
  local pid sum=0 n
  for pid in $(tree "$1"); do
    n=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    sum=$((sum + n))
  done
  echo "$sum"
}
stop() {
  ours "$1" && kill -TERM "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  forget "$1"
}
alive() { kill -0 "$1" 2>/dev/null && ours "$1"; }

# ---------------------------------------------------------------- set-up

prepare nginx curl python3
if [ "$(ulimit -n)" -lt $((IDLE_CONNS + 200)) ]; then
  echo "open-file limit $(ulimit -n) is too low for $IDLE_CONNS connections" >&2
  exit 1
fi

SHM=$(mktemp -d /dev/shm/vorn-stress.XXXXXX)
chmod 755 "$WORK" "$SHM"
zero_file() { fallocate -l "$2" "$1" 2>/dev/null || head -c "$2" /dev/zero >"$1"; }
zero_file "$SHM/zero-dl" $((DL_MIB * MIB))
zero_file "$SHM/zero-64m" $((64 * MIB))
zero_file "$SHM/zero-1m" $MIB

# start_node PORT LOG: sets STARTED_PID; fails when the node does not answer.
start_node() {
  (cd "$WORK" && exec env PORT="$1" INTERFACE=127.0.0.1 CUSTOM_ENDPOINT=/tiny CUSTOM_CONTENT=ok \
    "$NODE" 2>>"$2") &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
  note "PORT=$1 INTERFACE=127.0.0.1 CUSTOM_ENDPOINT=/tiny CUSTOM_CONTENT=ok $NODE"
  wait_http "http://127.0.0.1:$1/tiny" || { cat "$2" >&2; return 1; }
}

# start_nginx PORT NAME: nginx with its own prefix WORK/NAME; sets STARTED_PID (the master).
# Its limits match the node's: 60 s for a header, a body and a send, 60 s idle keep-alive.
start_nginx() {
  local dir="$WORK/$2"
  run_nginx "$dir" $((IDLE_CONNS + 1000)) crit <<EOF
    sendfile on;
    keepalive_timeout 60s;
    client_header_timeout 60s;
    client_body_timeout 60s;
    send_timeout 60s;
    client_max_body_size 0;
    server {
        listen 127.0.0.1:$1;
        root $SHM;
        location = /tiny { default_type text/plain; return 200 "ok"; }
        location = /upload { return 200; }
    }
EOF
  wait_http "http://127.0.0.1:$1/tiny" || { cat "$dir/logs/error.log" >&2; return 1; }
}

# ================================================================ 1. idle connections

# idle_round NAME PORT PID: sets IR to "<RSS before KiB> <RSS with KiB> <descriptors with> <still open>".
idle_round() {
  local name=$1 port=$2 pid=$3 before with r fds line="" open idle_pid
  IR=""
  curl -s -o /dev/null "http://127.0.0.1:$port/tiny"
  sleep 0.5
  before=$(rss_kib "$pid")
  local cmd=(python3 "$HERE/idle_conns.py" --port "$port" --path /tiny --count "$IDLE_CONNS"
    --hold $((IDLE_HOLD + 60)) --timeout 30)
  note "$(quote "${cmd[@]}")"
  rm -f "$WORK/idle.in" "$WORK/idle.out"
  mkfifo "$WORK/idle.in" "$WORK/idle.out"
  "${cmd[@]}" <"$WORK/idle.in" >"$WORK/idle.out" &
  idle_pid=$!
  PIDS+=("$idle_pid")
  exec {IDLE_IN}>"$WORK/idle.in" {IDLE_OUT}<"$WORK/idle.out"
  read -r -t 120 -u "$IDLE_OUT" line
  if [ "$line" != "ready $IDLE_CONNS" ]; then
    fail "idle connections, $name: helper said '$line'"
    exec {IDLE_IN}>&- {IDLE_OUT}<&-
    stop "$idle_pid"
    return 1
  fi
  sleep "$IDLE_HOLD"
  with=0
  for _ in 1 2 3; do
    r=$(rss_kib "$pid")
    [ "$r" -gt "$with" ] && with=$r
    sleep 0.3
  done
  fds=$(fd_count "$pid")
  echo "done" >&"$IDLE_IN"
  line=""
  read -r -t 60 -u "$IDLE_OUT" line
  exec {IDLE_IN}>&- {IDLE_OUT}<&-
  wait "$idle_pid" 2>/dev/null
  forget "$idle_pid"
  open=${line#open }
  [ "$open" = "$IDLE_CONNS" ] || fail "idle connections, $name: $((IDLE_CONNS - ${open:-0})) closed while idle"
  IR="$before $with $fds $open"
}

say "1. $IDLE_CONNS idle keep-alive connections held for ${IDLE_HOLD}s (a fresh node and nginx)"
port=$(free_port)
start_node "$port" "$WORK/node-idle.log" || { echo "the node did not start" >&2; exit 1; }
pid=$STARTED_PID
idle_round node "$port" "$pid"
IDLE_NODE=$IR
alive "$pid" || fail "idle connections: the node ended"
stop "$pid"
port=$(free_port)
start_nginx "$port" nginx-idle || { echo "nginx did not start" >&2; exit 1; }
pid=$STARTED_PID
idle_round nginx "$port" "$pid"
IDLE_NGINX=$IR
stop "$pid"
per_conn() { [ -n "$1" ] && awk -v b="$1" -v w="$2" -v n="$IDLE_CONNS" 'BEGIN { printf "%.0f\n", (w - b) * 1024 / n }'; }
read -r IN_BEFORE IN_WITH IN_FDS IN_OPEN <<<"$IDLE_NODE"
read -r IX_BEFORE IX_WITH IX_FDS IX_OPEN <<<"$IDLE_NGINX"
PER_NODE=$(per_conn "${IN_BEFORE:-}" "${IN_WITH:-}")
PER_NGINX=$(per_conn "${IX_BEFORE:-}" "${IX_WITH:-}")
say "   node: ${IN_BEFORE:-?} KiB -> ${IN_WITH:-?} KiB, ${PER_NODE:-?} bytes each, ${IN_FDS:-?} fds, ${IN_OPEN:-?} still open;" \
  "nginx: ${IX_BEFORE:-?} KiB -> ${IX_WITH:-?} KiB, ${PER_NGINX:-?} bytes each, ${IX_FDS:-?} fds, ${IX_OPEN:-?} still open"

# ================================================================ the servers of rounds 2 to 4

NODE_PORT=$(free_port)
start_node "$NODE_PORT" "$WORK/node.log" || { echo "the node did not start" >&2; exit 1; }
NODE_PID=$STARTED_PID
NGINX_PORT=$(free_port)
start_nginx "$NGINX_PORT" nginx || { echo "nginx did not start" >&2; exit 1; }
NGINX_PID=$STARTED_PID
NODE_ENDED=""
# A node that ended is replaced, so that the later rounds still measure something; the round
# that ended it is reported.
check_node() {
  alive "$NODE_PID" && return 0
  NODE_ENDED+="${NODE_ENDED:+, }$1"
  fail "the node ended during $1: $(tail -n 3 "$WORK/node.log" | tr '\n' ' ')"
  wait "$NODE_PID" 2>/dev/null
  forget "$NODE_PID"
  NODE_PORT=$(free_port)
  start_node "$NODE_PORT" "$WORK/node.log" || { echo "the node did not restart" >&2; exit 1; }
  NODE_PID=$STARTED_PID
}
# warm_up PORT DOWNLOAD_PATH: what an ordinary speed test asks of a server, before its idle
# figure is taken: a download, and uploads with a length and chunked, a few of each so that
# every thread of the server has served one. Memory that a server keeps for good once it has
# served a test (per-thread buffers, code paged in) is then part of its idle figure, and the
# growth below is what the hostile clients left.
warm_up() {
  local i
  curl -s -o /dev/null "http://127.0.0.1:$1$2"
  for i in 1 2 3 4; do
    curl -s -o /dev/null --data-binary @"$SHM/zero-1m" "http://127.0.0.1:$1/upload?warm=$i"
    curl -s -o /dev/null -H "Transfer-Encoding: chunked" --data-binary @"$SHM/zero-1m" \
      "http://127.0.0.1:$1/upload?warm=$i"
  done
}
warm_up "$NODE_PORT" "/download?ckSize=4"
warm_up "$NGINX_PORT" /zero-64m
note "curl ... /download or /zero-64m, and 4 uploads of 1 MiB with a length and 4 chunked, to each server first"
sleep 1.5
H_NODE_RSS0=$(rss_kib "$NODE_PID")
H_NGINX_RSS0=$(rss_kib "$NGINX_PID")
H_NODE_ANON0=$(rss_kib "$NODE_PID" RssAnon)
H_NGINX_ANON0=$(rss_kib "$NGINX_PID" RssAnon)
H_NODE_FD0=$(fd_count "$NODE_PID")
H_NGINX_FD0=$(fd_count "$NGINX_PID")

# ================================================================ 2. slow headers during a download

# download PORT PATH: prints bytes per second of DL_REPEAT downloads, one after another, through
# the plain-socket receiver (the same for both servers).
download() {
  local cmd=(python3 "$HERE/download_raw.py" --port "$1" --path "$2" --expect $((DL_MIB * MIB))
    --repeat "$DL_REPEAT" --timeout 120)
  note "$(quote "${cmd[@]}")"
  local out code size speed
  out=$("${cmd[@]}")
  read -r code size _ speed _ <<<"$out"
  if [ "$code" != 200 ] || [ "$size" != $((DL_REPEAT * DL_MIB * MIB)) ]; then
    fail "download 127.0.0.1:$1$2: '$out'"
    return 1
  fi
  echo "$speed"
}
NODE_DL="/download?ckSize=$DL_MIB"
NGINX_DL="/zero-dl"

# start_slow SAMPLE: connects SLOW_CLIENTS slow clients to each server at once (one helper per
# server); "release" later keeps SAMPLE of them, to be cut by the server.
SLOW_N_PID=""
SLOW_X_PID=""
start_slow() {
  local cmd=(python3 "$HERE/stress.py" slow --path /tiny --count "$SLOW_CLIENTS" --interval "$SLOW_INTERVAL"
    --sample "$1" --limit $((CUT_AFTER + 20)) --window $((CUT_AFTER - 1)) $((CUT_AFTER + 6)))
  note "$(quote "${cmd[@]}") --port PORT   # one per server, both at once"
  rm -f "$WORK/slow-node.in" "$WORK/slow-nginx.in"
  mkfifo "$WORK/slow-node.in" "$WORK/slow-nginx.in"
  "${cmd[@]}" --port "$NODE_PORT" <"$WORK/slow-node.in" >"$WORK/slow-node.json" &
  SLOW_N_PID=$!
  PIDS+=("$SLOW_N_PID")
  exec {SLOW_N_IN}>"$WORK/slow-node.in"
  "${cmd[@]}" --port "$NGINX_PORT" <"$WORK/slow-nginx.in" >"$WORK/slow-nginx.json" &
  SLOW_X_PID=$!
  PIDS+=("$SLOW_X_PID")
  exec {SLOW_X_IN}>"$WORK/slow-nginx.in"
  # Both helpers write "ready N" first, once all their clients are connected.
  for _ in $(seq 1 1200); do
    grep -q '^ready' "$WORK/slow-node.json" 2>/dev/null && grep -q '^ready' "$WORK/slow-nginx.json" 2>/dev/null && break
    sleep 0.1
  done
  SLOW_READY=$(date +%s)
}
# release_slow: closes the slow clients beyond the sample and waits for the helpers to end (at
# once without a sample; else once the servers have cut the sample).
release_slow() {
  local p
  echo release >&"$SLOW_N_IN"
  echo release >&"$SLOW_X_IN"
  for p in "$SLOW_N_PID" "$SLOW_X_PID"; do
    wait "$p" 2>/dev/null
    forget "$p"
  done
  exec {SLOW_N_IN}>&- {SLOW_X_IN}>&-
  sed -i 1d "$WORK/slow-node.json" "$WORK/slow-nginx.json"
}
# settle: waits (at most 10 s) until both servers have closed what the clients left.
settle() {
  for _ in $(seq 1 50); do
    [ "$(fd_count "$NODE_PID")" -le "$H_NODE_FD0" ] && [ "$(fd_count "$NGINX_PID")" -le "$H_NGINX_FD0" ] && break
    sleep 0.2
  done
}

# The speeds alone and beside the slow clients are measured in alternating rounds, each server in
# turn, so that a change in the machine's load (it is shared) shows in both figures of a round
# alike: each round gives one ratio per server, and the figure is the median of those ratios.
# The order within a round alternates too; in the last round the downloads beside the slow
# clients come last, and those clients are then left for the servers to cut.
say "2. $SLOW_ROUNDS rounds of $DL_REPEAT x $DL_MIB MiB downloads alone and beside $SLOW_CLIENTS slow-header clients, each server"
ALONE_NODE=()
ALONE_NGINX=()
BESIDE_NODE=()
BESIDE_NGINX=()
RATIOS_NODE=()
RATIOS_NGINX=()
for round in $(seq 1 "$SLOW_ROUNDS"); do
  an="" ax="" bn="" bx=""
  order="alone beside"
  [ $((round % 2)) -eq 0 ] && [ "$round" -lt "$SLOW_ROUNDS" ] && order="beside alone"
  for phase in $order; do
    if [ "$phase" = alone ]; then
      an=$(download "$NODE_PORT" "$NODE_DL") && ALONE_NODE+=("$an")
      ax=$(download "$NGINX_PORT" "$NGINX_DL") && ALONE_NGINX+=("$ax")
      continue
    fi
    last=$([ "$round" -eq "$SLOW_ROUNDS" ] && echo "$SLOW_SAMPLE" || echo 0)
    start_slow "$last"
    [ "$round" -eq 1 ] && say "   slow clients: node $(head -n1 "$WORK/slow-node.json"), nginx $(head -n1 "$WORK/slow-nginx.json")"
    bn=$(download "$NODE_PORT" "$NODE_DL") && BESIDE_NODE+=("$bn")
    bx=$(download "$NGINX_PORT" "$NGINX_DL") && BESIDE_NGINX+=("$bx")
    DL_DONE=$(($(date +%s) - SLOW_READY))
    [ "$DL_DONE" -lt $((CUT_AFTER - 5)) ] || say "   the downloads beside the slow clients took ${DL_DONE}s, close to their cut"
    if [ "$round" -lt "$SLOW_ROUNDS" ]; then
      release_slow
      settle
    fi
  done
  r=$(ratio "$bn" "$an") && [ -n "$r" ] && RATIOS_NODE+=("$r")
  r=$(ratio "$bx" "$ax") && [ -n "$r" ] && RATIOS_NGINX+=("$r")
  say "   round $round ($order): node $(fmt "$(per_mib "$an")" 0) alone, $(fmt "$(per_mib "$bn")" 0) beside MiB/s;" \
    "nginx $(fmt "$(per_mib "$ax")" 0) alone, $(fmt "$(per_mib "$bx")" 0) beside MiB/s"
done
say "   waiting for the servers to cut the last slow clients (up to $((CUT_AFTER + 20))s after they connected)"
release_slow
check_node "the slow-header round"
M_ALONE_NODE=$(median "${ALONE_NODE[@]}")
M_ALONE_NGINX=$(median "${ALONE_NGINX[@]}")
M_BESIDE_NODE=$(median "${BESIDE_NODE[@]}")
M_BESIDE_NGINX=$(median "${BESIDE_NGINX[@]}")
R_SLOW_NODE=$(median "${RATIOS_NODE[@]}")
R_SLOW_NGINX=$(median "${RATIOS_NGINX[@]}")
range() { [ $# -eq 0 ] && { echo "n/a"; return; }; printf '%s\n' "$@" | sort -g | awk 'NR == 1 {a = $1} {b = $1} END {printf "%.2f–%.2f\n", a, b}'; }
slow_line() { # slow_line FILE: a summary of the cut times
  json "$1" '"%d cut (%d on time), %d still open, cut after %.1f / %.1f / %.1f s (min / median / max), answers %s" % (d["cut"], d["cut_in_window"], d["still_open"], d["cut_min"] or 0, d["cut_median"] or 0, d["cut_max"] or 0, d["answers"])'
}
say "   node: $(fmt "$R_SLOW_NODE" 3) of its speed alone (rounds $(range "${RATIOS_NODE[@]}")); $(slow_line "$WORK/slow-node.json")"
say "   nginx: $(fmt "$R_SLOW_NGINX" 3) of its speed alone (rounds $(range "${RATIOS_NGINX[@]}")); $(slow_line "$WORK/slow-nginx.json")"

# ================================================================ 3. malformed requests

# hostile_round NAME PID JSON_FILE CMD...: runs CMD, waits for the server to settle and prints
# "<RSS before> <RSS after> <fds before> <fds after>".
hostile_round() {
  local name=$1 pid=$2 out=$3 rss0 fd0 rss1 fd1
  shift 3
  rss0=$(rss_kib "$pid")
  fd0=$(fd_count "$pid")
  timeout 300 "$@" >"$out" || say "   $name: the helper reported failures"
  # The server may take a moment to close what the clients left (nginx lingers up to 30 s).
  for _ in $(seq 1 150); do
    alive "$pid" || break
    [ "$(fd_count "$pid")" -le "$fd0" ] && break
    sleep 0.2
  done
  sleep 1
  if alive "$pid"; then
    rss1=$(rss_kib "$pid")
    fd1=$(fd_count "$pid")
  else
    rss1=""
    fd1=""
  fi
  echo "$rss0 ${rss1:-n/a} $fd0 ${fd1:-n/a}"
}

say "3. $MALFORMED malformed and smuggling-shaped requests to each server"
mal_cmd=(python3 "$HERE/stress.py" malformed --count "$MALFORMED" --path /upload --timeout 5)
note "$(quote "${mal_cmd[@]}") --port PORT"
MAL_NODE=$(hostile_round node "$NODE_PID" "$WORK/mal-node.json" "${mal_cmd[@]}" --port "$NODE_PORT")
check_node "the malformed-request round"
MAL_NGINX=$(hostile_round nginx "$NGINX_PID" "$WORK/mal-nginx.json" "${mal_cmd[@]}" --port "$NGINX_PORT")
mal_line() {
  json "$1" '"%d requests, %d of %d ambiguous answered 2xx, %d hidden requests served, %d held" % (d["requests"], d["ambiguous_2xx"], d["ambiguous_requests"], d["ambiguous_hidden_served"], d["held"])'
}
say "   node: $(mal_line "$WORK/mal-node.json"); RSS/fds before, after: $MAL_NODE"
say "   nginx: $(mal_line "$WORK/mal-nginx.json"); RSS/fds before, after: $MAL_NGINX"

# ================================================================ 4. aborted transfers

say "4. $ABORTS downloads and uploads broken off after 1 MiB, to each server"
abort_cmd=(python3 "$HERE/stress.py" abort --count "$ABORTS" --upload-path /upload)
note "$(quote "${abort_cmd[@]}") --port PORT --download-path '/download?ckSize=64' (node) or /zero-64m (nginx)"
AB_NODE=$(hostile_round node "$NODE_PID" "$WORK/abort-node.json" "${abort_cmd[@]}" --port "$NODE_PORT" \
  --download-path "/download?ckSize=64")
check_node "the aborted-transfer round"
AB_NGINX=$(hostile_round nginx "$NGINX_PID" "$WORK/abort-nginx.json" "${abort_cmd[@]}" --port "$NGINX_PORT" \
  --download-path /zero-64m)
say "   node: $(json "$WORK/abort-node.json" 'd["outcomes"]'); RSS/fds before, after: $AB_NODE"
say "   nginx: $(json "$WORK/abort-nginx.json" 'd["outcomes"]'); RSS/fds before, after: $AB_NGINX"

sleep 1
H_NODE_RSS1=$(rss_kib "$NODE_PID")
H_NGINX_RSS1=$(rss_kib "$NGINX_PID")
H_NODE_ANON1=$(rss_kib "$NODE_PID" RssAnon)
H_NGINX_ANON1=$(rss_kib "$NGINX_PID" RssAnon)
H_NODE_FD1=$(fd_count "$NODE_PID")
H_NGINX_FD1=$(fd_count "$NGINX_PID")

# ================================================================ report

read -r MN_R0 MN_R1 MN_F0 MN_F1 <<<"$MAL_NODE"
read -r MX_R0 MX_R1 MX_F0 MX_F1 <<<"$MAL_NGINX"
read -r AN_R0 AN_R1 AN_F0 AN_F1 <<<"$AB_NODE"
read -r AX_R0 AX_R1 AX_F0 AX_F1 <<<"$AB_NGINX"
growth() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || a == "n/a" || b == "n/a") print ""; else print b - a }'; }
G_NODE=$(growth "$H_NODE_RSS0" "$H_NODE_RSS1")
G_NGINX=$(growth "$H_NGINX_RSS0" "$H_NGINX_RSS1")
GA_NODE=$(growth "$H_NODE_ANON0" "$H_NODE_ANON1")
GA_NGINX=$(growth "$H_NGINX_ANON0" "$H_NGINX_ANON1")
# Growth over a node that was replaced on the way would compare two processes.
[ -n "$NODE_ENDED" ] && G_NODE="" && GA_NODE=""
G_LIMIT=$([ -n "$G_NGINX" ] && echo $((G_NGINX + 1024)))
N_SLOW=$(json "$WORK/slow-node.json" 'd["cut_in_window"]')
X_SLOW=$(json "$WORK/slow-nginx.json" 'd["cut_in_window"]')
N_SLOW_ALL=$(json "$WORK/slow-node.json" 'd["connected"] - d["released"]')
X_SLOW_ALL=$(json "$WORK/slow-nginx.json" 'd["connected"] - d["released"]')
N_AMB=$(json "$WORK/mal-node.json" 'd["ambiguous_2xx"] + d["ambiguous_hidden_served"]')
X_AMB=$(json "$WORK/mal-nginx.json" 'd["ambiguous_2xx"] + d["ambiguous_hidden_served"]')
N_ABORT_OK=$(json "$WORK/abort-node.json" 'd["outcomes"].get("ok", 0)')
X_ABORT_OK=$(json "$WORK/abort-nginx.json" 'd["outcomes"].get("ok", 0)')

cat <<EOF

## Hostile clients: VORN node vs nginx on 127.0.0.1 ($(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end)

RSS of nginx is the sum over its master and worker processes, descriptors likewise.
Node ended during: ${NODE_ENDED:-none} (a node that ends is replaced so that the later rounds run).

| # | Figure | Node | nginx | Target | Mark |
|---|---|---|---|---|---|
| 1 | RSS before / with $IDLE_CONNS idle keep-alive connections (KiB) | ${IN_BEFORE:-n/a} / ${IN_WITH:-n/a} | ${IX_BEFORE:-n/a} / ${IX_WITH:-n/a} | (info) | |
| 1 | Memory per idle connection (bytes) | $(fmt "$PER_NODE" 0) | $(fmt "$PER_NGINX" 0) | (info) | |
| 1 | Connections still open after ${IDLE_HOLD}s idle | ${IN_OPEN:-n/a} | ${IX_OPEN:-n/a} | $IDLE_CONNS | $(mark "${IN_OPEN:-}" "==" "$IDLE_CONNS") |
| 2 | $DL_REPEAT x $DL_MIB MiB downloads alone (MiB/s, median of $SLOW_ROUNDS rounds) | $(fmt "$(per_mib "$M_ALONE_NODE")") | $(fmt "$(per_mib "$M_ALONE_NGINX")") | (info) | |
| 2 | The same beside $SLOW_CLIENTS slow-header clients (MiB/s, median of $SLOW_ROUNDS rounds) | $(fmt "$(per_mib "$M_BESIDE_NODE")") | $(fmt "$(per_mib "$M_BESIDE_NGINX")") | (info) | |
| 2 | Speed beside the slow clients / alone (median of the rounds' ratios; their range) | $(fmt "$R_SLOW_NODE" 3) ($(range "${RATIOS_NODE[@]}")) | $(fmt "$R_SLOW_NGINX" 3) ($(range "${RATIOS_NGINX[@]}")) | ≥ 0.95 | $(mark "$R_SLOW_NODE" ">=" 0.95) |
| 2 | Slow clients cut $((CUT_AFTER - 1))–$((CUT_AFTER + 6)) s after connecting (of those kept) | ${N_SLOW:-n/a} of ${N_SLOW_ALL:-n/a} | ${X_SLOW:-n/a} of ${X_SLOW_ALL:-n/a} | all | $(mark "${N_SLOW:-}" "==" "${N_SLOW_ALL:-x}") |
| 2 | Cut after min / median / max (s) | $(json "$WORK/slow-node.json" '"%.1f / %.1f / %.1f" % (d["cut_min"], d["cut_median"], d["cut_max"])') | $(json "$WORK/slow-nginx.json" '"%.1f / %.1f / %.1f" % (d["cut_min"], d["cut_median"], d["cut_max"])') | $CUT_AFTER | |
| 3 | Malformed requests sent | $(json "$WORK/mal-node.json" 'd["requests"]') | $(json "$WORK/mal-nginx.json" 'd["requests"]') | $MALFORMED | |
| 3 | Ambiguous framings answered 2xx, or their hidden request served | ${N_AMB:-n/a} of $(json "$WORK/mal-node.json" 'd["ambiguous_requests"]') | ${X_AMB:-n/a} of $(json "$WORK/mal-nginx.json" 'd["ambiguous_requests"]') | 0 | $(mark "${N_AMB:-}" "==" 0) |
| 3 | Requests left without an answer for 5 s (held) | $(json "$WORK/mal-node.json" 'd["held"]') | $(json "$WORK/mal-nginx.json" 'd["held"]') | 0 | $(mark "$(json "$WORK/mal-node.json" 'd["held"]')" "==" 0) |
| 3 | RSS before / after (KiB) | $MN_R0 / $MN_R1 | $MX_R0 / $MX_R1 | (info) | |
| 3 | Descriptors before / after | $MN_F0 / $MN_F1 | $MX_F0 / $MX_F1 | equal | $(mark "$MN_F1" "<=" "$MN_F0") |
| 4 | Transfers broken off as planned | ${N_ABORT_OK:-n/a} of $ABORTS | ${X_ABORT_OK:-n/a} of $ABORTS | $ABORTS | $(mark "${N_ABORT_OK:-}" "==" "$ABORTS") |
| 4 | RSS before / after (KiB) | $AN_R0 / $AN_R1 | $AX_R0 / $AX_R1 | (info) | |
| 4 | Descriptors before / after | $AN_F0 / $AN_F1 | $AX_F0 / $AX_F1 | equal | $(mark "$AN_F1" "<=" "$AN_F0") |
| 2–4 | RSS before / after all hostile rounds (KiB) | $H_NODE_RSS0 / $H_NODE_RSS1 | $H_NGINX_RSS0 / $H_NGINX_RSS1 | (info) | |
| 2–4 | RSS growth over the hostile rounds (KiB) | $(fmt "$G_NODE" 0) | $(fmt "$G_NGINX" 0) | ≤ nginx + 1024 | $(mark "$G_NODE" "<=" "${G_LIMIT:-}") |
| 2–4 | Of which anonymous memory (RssAnon; the rest is file pages such as code paged in) (KiB) | $(fmt "$GA_NODE" 0) | $(fmt "$GA_NGINX" 0) | (info) | |
| 2–4 | Descriptors before / after all hostile rounds | $H_NODE_FD0 / $H_NODE_FD1 | $H_NGINX_FD0 / $H_NGINX_FD1 | equal | $(mark "$H_NODE_FD1" "<=" "$H_NODE_FD0") |

Shapes either server answered 2xx, served a hidden request of, or held (ambiguous ones marked *;
"none": the connection closed or was reset without an answer):

EOF
python3 - "$WORK/mal-node.json" "$WORK/mal-nginx.json" <<'EOF'
import json, sys
try:
    node, nginx = (json.load(open(p)) for p in sys.argv[1:3])
except (OSError, ValueError):
    print("    (no results)")
    sys.exit(0)
def flagged(r):
    return r.get("first_2xx") or r.get("hidden_served") or r.get("held")
def line(r):
    firsts = {k[6:]: v for k, v in r.items() if k.startswith("first_") and k != "first_2xx"}
    return f"first status {firsts}, hidden served {r.get('hidden_served', 0)}, held {r.get('held', 0)}"
rows = 0
for name in sorted(set(node["shapes"]) | set(nginx["shapes"])):
    n, x = node["shapes"].get(name, {}), nginx["shapes"].get(name, {})
    if flagged(n) or flagged(x):
        star = "*" if name in node["ambiguous"] else " "
        print(f"    {star} {name}: node {line(n)}; nginx {line(x)}")
        rows += 1
if not rows:
    print("    none")
EOF
printf '\n### Commands\n\n'
sed 's/^/    /' "$WORK/commands"
printf '\nnginx configuration:\n\n'
sed 's/^/    /' "$WORK/nginx/nginx.conf"
if [ -s "$WORK/node.log" ] && [ "$(grep -vc -e 'Loading environment' -e 'No .env file' -e 'started\. Debug' "$WORK/node.log")" -gt 0 ]; then
  printf '\nNode log (beyond start-up, first 20 lines):\n\n'
  grep -v -e 'Loading environment' -e 'No .env file' -e 'started\. Debug' "$WORK/node.log" | head -20 | sed 's/^/    /'
fi
finish 'measurement(s) failed or a server ended'
