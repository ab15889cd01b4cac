#!/usr/bin/env bash
# shellcheck disable=SC2317  # cleanup and its helpers run from the EXIT trap
# Loopback benchmark of the node against nginx and iperf3, in one run.
#
#   bench/run.sh                      installs the peers, builds the release node, measures
#   REPS=3 WRK_DURATION=5s bench/run.sh   a quicker, rougher run
#   NODE=/path/to/vorn-node bench/run.sh  measure a binary built elsewhere (skips the build)
#
# Its last part, the HTTPS rows against nginx, is bench/https.sh (also run alone).
#
# Every figure is taken REPS times (node and peer interleaved, so that load from
# other processes hits both alike) and the median is quoted. Everything listens on
# and talks to 127.0.0.1 only; every process started here is stopped by its PID
# when the script exits. Targets are informational: the exit status is 0 unless a
# measurement failed to run (a peer did not start, a transfer came back short or
# with a status other than 200).
set -uo pipefail

REPS=${REPS:-5}
WRK_DURATION=${WRK_DURATION:-10s}
WRK_THREADS=${WRK_THREADS:-2}
WRK_CONNS=${WRK_CONNS:-64}
CHURN_CONNS=${CHURN_CONNS:-16}
IPERF_SECONDS=${IPERF_SECONDS:-5}
IDLE_CONNS=${IDLE_CONNS:-1000}
CHUNKED_MIB=${CHUNKED_MIB:-128}
CONCURRENT_UPLOADS=${CONCURRENT_UPLOADS:-100}
CONCURRENT_MIB=${CONCURRENT_MIB:-64}
CONCURRENT_RATE=${CONCURRENT_RATE:-2M}

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
SCRIPT_START=$(date +%s)

# ---------------------------------------------------------------- bookkeeping

BENCH_NAME=bench
# shellcheck source=bench/common.sh
. "$HERE/common.sh"

# nginx_ns: the CPU time of nginx's master and its workers, in nanoseconds.
nginx_ns() {
  # shellcheck disable=SC2046  # one PID per word
  cpu_ns "$NGINX_PID" $(ps -o pid= --ppid "$NGINX_PID")
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
fd_count() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

# ---------------------------------------------------------------- set-up

prepare wrk nginx iperf3 curl python3

SHM=$(mktemp -d /dev/shm/vorn-bench.XXXXXX)
chmod 755 "$WORK" "$SHM"
say "writing zero files in $SHM"
# zero_file PATH BYTES: fallocate reserves the tmpfs pages at once; until
# written they read as zeros, and the kernel sends them as its one shared zero
# page. head is the slower fallback.
zero_file() { fallocate -l "$2" "$1" 2>/dev/null || head -c "$2" /dev/zero >"$1"; }
zero_file "$SHM/zero-1g" $GIB
# The raw upload sender's file has written pages. Sent with sendfile, the
# shared zero page of an unwritten file costs the sender more on loopback
# than copying does (probably because every 4 KiB fragment takes and drops a
# reference to that one page on both cores), and the sender, not the receiver,
# became the bottleneck: 1.5-2.8 GiB/s against 6.1-7.4 GiB/s from written pages.
head -c $GIB /dev/zero >"$SHM/written-1g"
zero_file "$SHM/zero-4m" $((4 * MIB))
zero_file "$SHM/zero-chunked" $((CHUNKED_MIB * MIB))
zero_file "$SHM/zero-concurrent" $((CONCURRENT_MIB * MIB))

NODE_PORT=$(free_port)
NGINX_PORT=$(free_port)
IPERF_PORT=$(free_port)
while [ "$NGINX_PORT" = "$NODE_PORT" ]; do NGINX_PORT=$(free_port); done
while [ "$IPERF_PORT" = "$NODE_PORT" ] || [ "$IPERF_PORT" = "$NGINX_PORT" ]; do IPERF_PORT=$(free_port); done
NODE_URL="http://127.0.0.1:$NODE_PORT"
NGINX_URL="http://127.0.0.1:$NGINX_PORT"

# The node: started in the temporary directory so that no stray .env is loaded.
# start_node PORT LOG: starts a node (in the temporary directory, so that no
# stray .env is loaded) and sets STARTED_PID; fails when it does not answer.
start_node() {
  (cd "$WORK" && exec env PORT="$1" INTERFACE=127.0.0.1 CUSTOM_ENDPOINT=/tiny CUSTOM_CONTENT=ok \
    "$NODE" 2>"$2") &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
  note "PORT=$1 INTERFACE=127.0.0.1 CUSTOM_ENDPOINT=/tiny CUSTOM_CONTENT=ok $NODE"
  wait_http "http://127.0.0.1:$1/tiny" || { cat "$2" >&2; return 1; }
}
# stop PID: ends a process started here and reaps it.
stop() {
  ours "$1" && kill -TERM "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  forget "$1"
}

say "starting the node on 127.0.0.1:$NODE_PORT"
start_node "$NODE_PORT" "$WORK/node.log" || { echo "the node did not start" >&2; exit 1; }
NODE_PID=$STARTED_PID

# nginx: as configured below, run in the foreground as the current user.
say "starting nginx on 127.0.0.1:$NGINX_PORT"
run_nginx "$WORK/nginx" 4096 warn <<EOF
    sendfile on;
    keepalive_timeout 60s;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $SHM;
        location = /tiny { default_type text/plain; return 200 "ok"; }
    }
EOF
NGINX_PID=$STARTED_PID
wait_http "$NGINX_URL/tiny" || { cat "$WORK/nginx/logs/error.log" >&2; echo "nginx did not start" >&2; exit 1; }

say "starting iperf3 -s on 127.0.0.1:$IPERF_PORT"
iperf3 -s -B 127.0.0.1 -p "$IPERF_PORT" >"$WORK/iperf3-server.log" 2>&1 &
IPERF_PID=$!
PIDS+=("$IPERF_PID")
note "iperf3 -s -B 127.0.0.1 -p $IPERF_PORT"
sleep 0.5
kill -0 "$IPERF_PID" 2>/dev/null || { cat "$WORK/iperf3-server.log" >&2; echo "iperf3 -s did not start" >&2; exit 1; }

# ---------------------------------------------------------------- measuring tools

# curl_download URL EXPECTED_BYTES: prints bytes per second; fails on a short body.
# Leaves curl's CPU seconds in $WORK/client_cpu.
curl_download() {
  local cmd=(curl -s -o /dev/null --max-time 120 -w '%{http_code} %{size_download} %{speed_download}' "$1")
  note "$(quote "${cmd[@]}")"
  local out code size speed
  out=$("${cmd[@]}") || { fail "download $1: curl exit $?"; return 1; }
  children_cpu >"$WORK/client_cpu"
  read -r code size speed <<<"$out"
  if [ "$code" != 200 ] || [ "$size" != "$2" ]; then
    fail "download $1: status $code, $size of $2 bytes"
    return 1
  fi
  echo "$speed"
}

# raw_download PORT PATH EXPECTED_BYTES [--discard]: the same through a plain-socket
# receiver (with --discard, one that drops the body in the kernel); prints bytes per second.
raw_download() {
  local cmd=(python3 "$HERE/download_raw.py" --port "$1" --path "$2" --expect "$3" --timeout 120 "${@:4}")
  note "$(quote "${cmd[@]}")"
  local out code size speed
  out=$("${cmd[@]}")
  read -r code size _ speed _ <<<"$out"
  if [ "$code" != 200 ] || [ "$size" != "$3" ]; then
    fail "raw download 127.0.0.1:$1$2: '$out'"
    return 1
  fi
  echo "$speed"
}

# iperf_single [-R]: prints the receiver's bytes per second of one single-stream test.
iperf_single() {
  local cmd=(timeout $((IPERF_SECONDS + 20)) iperf3 -c 127.0.0.1 -p "$IPERF_PORT" -l 1M -t "$IPERF_SECONDS" -J "$@")
  note "$(quote "${cmd[@]}")"
  local out bps
  for _ in 1 2 3; do
    # The server takes one test at a time and needs a moment between tests.
    if out=$("${cmd[@]}" 2>/dev/null); then
      bps=$(python3 -c 'import json, sys
print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 8)' <<<"$out" 2>/dev/null) &&
        { echo "$bps"; return 0; }
    fi
    sleep 1
  done
  fail "iperf3 $*: no result"
  return 1
}

# wrk_run URL: prints "<requests/s> <transfer MiB/s> <MiB read in all> <errors text>".
# Leaves wrk's CPU seconds in $WORK/client_cpu.
wrk_run() {
  local cmd=(timeout 60 wrk -t"$WRK_THREADS" -c"$WRK_CONNS" -d"$WRK_DURATION" --timeout 10s "$1")
  note "$(quote "${cmd[@]}")"
  local out
  out=$("${cmd[@]}" 2>&1) || { fail "wrk $1: exit $?"; return 1; }
  children_cpu >"$WORK/client_cpu"
  awk '
    /^Requests\/sec:/ { rps = $2 }
    /^Transfer\/sec:/ {
      v = $2; unit = v; sub(/^[0-9.]+/, "", unit); sub(/[A-Za-z]+$/, "", v)
      f = (unit == "GB") ? 1024 : (unit == "MB") ? 1 : (unit == "KB") ? 1 / 1024 : 1 / 1048576
      mibs = v * f
    }
    / requests in .* read$/ {
      v = $(NF - 1); unit = v; sub(/^[0-9.]+/, "", unit); sub(/[A-Za-z]+$/, "", v)
      f = (unit == "GB") ? 1024 : (unit == "MB") ? 1 : (unit == "KB") ? 1 / 1024 : 1 / 1048576
      total = v * f
    }
    /Socket errors|Non-2xx/ { sub(/^ +/, ""); errs = errs (errs ? "; " : "") $0 }
    END { if (rps == "") exit 1; printf "%s %.3f %.3f %s\n", rps, mibs, total, errs }' <<<"$out" ||
    { fail "wrk $1: unreadable output"; return 1; }
}

# ================================================================ 4. memory

# Each round uses a node of its own, started for it: memory that the allocator
# kept from an earlier round would otherwise hide the cost of the connections.
say "4. resident memory, idle and with $IDLE_CONNS idle keep-alive connections (a fresh node each round)"
curl -s -o /dev/null "$NODE_URL/tiny"
sleep 0.5
RSS_FIRST=$(rss_kib "$NODE_PID")
IDLE_RSS=()
WITH_RSS=()
PER_CONN=()
STILL_OPEN=()
for rep in $(seq 1 "$REPS"); do
  mem_port=$(free_port)
  if ! start_node "$mem_port" "$WORK/node-memory.log"; then
    fail "idle connections, rep $rep: the node did not start"
    continue
  fi
  mem_pid=$STARTED_PID
  curl -s -o /dev/null "http://127.0.0.1:$mem_port/tiny"
  sleep 0.5
  before=$(rss_kib "$mem_pid")
  idle_cmd=(python3 "$HERE/idle_conns.py" --port "$mem_port" --path /tiny --count "$IDLE_CONNS" --hold 30)
  note "(ulimit -n $((IDLE_CONNS + 100)); $(quote "${idle_cmd[@]}"))"
  coproc IDLE { ulimit -n $((IDLE_CONNS + 100)) && exec "${idle_cmd[@]}"; }
  # shellcheck disable=SC2153  # IDLE_PID is set by coproc
  idle_pid=$IDLE_PID
  PIDS+=("$idle_pid")
  line=""
  read -r -t 60 -u "${IDLE[0]}" line
  if [ "${line%% *}" != ready ] || [ "${line#ready }" != "$IDLE_CONNS" ]; then
    fail "idle connections, rep $rep: helper said '$line'"
    stop "$idle_pid"
    stop "$mem_pid"
    continue
  fi
  sleep 0.5
  # The highest of three samples: the figure is the footprint while all are held.
  with=0
  for _ in 1 2 3; do
    r=$(rss_kib "$mem_pid")
    [ "$r" -gt "$with" ] && with=$r
    sleep 0.3
  done
  fds=$(fd_count "$mem_pid")
  echo "done" >&"${IDLE[1]}"
  line=""
  read -r -t 30 -u "${IDLE[0]}" line
  wait "$idle_pid" 2>/dev/null
  forget "$idle_pid"
  open=${line#open }
  STILL_OPEN+=("$open")
  [ "$open" = "$IDLE_CONNS" ] || fail "idle connections, rep $rep: the node closed $((IDLE_CONNS - ${open:-0})) of them while idle"
  IDLE_RSS+=("$before")
  WITH_RSS+=("$with")
  PER_CONN+=("$(calc "($with - $before) * 1024 / $IDLE_CONNS")")
  say "   rep $rep: idle $before KiB, with $IDLE_CONNS connections $with KiB ($fds fds open), still open at the end: $open"
  kill -0 "$mem_pid" 2>/dev/null || fail "idle connections, rep $rep: the node ended"
  stop "$mem_pid"
done
M_IDLE_RSS=$(median "${IDLE_RSS[@]}")
M_WITH_RSS=$(median "${WITH_RSS[@]}")
M_PER_CONN=$(median "${PER_CONN[@]}")

# ================================================================ 1 and 3. single-stream download, CPU per GiB sent

say "1. single-stream 1 GiB download: node vs nginx vs iperf3 (+3. node CPU per GiB sent)"
curl_download "$NODE_URL/download?ckSize=64" $((64 * MIB)) >/dev/null
curl_download "$NGINX_URL/zero-4m" $((4 * MIB)) >/dev/null
DL_NODE=()
DL_NGINX=()
DL_NODE_RAW=()
DL_NGINX_RAW=()
DL_IPERF_R=()
DL_NODE_TRUNC=()
DL_NGINX_TRUNC=()
CPU_SENT=()
CPU_SENT_NGINX=()
# On loopback the receiver's half of TCP runs partly in the sender's system
# calls and partly in the receiver's, as it happens: the server's and the
# client's CPU together show what a transfer costs whoever is charged.
CPU_BOTH=()
CPU_BOTH_NGINX=()
# curl's own CPU: a receiver that is busy for the whole transfer, and spends
# as much per GiB whichever server sends, is what limits the single stream.
CPU_CURL=()
CPU_CURL_NGINX=()
for rep in $(seq 1 "$REPS"); do
  t0=$(cpu_ns "$NODE_PID")
  node=$(curl_download "$NODE_URL/download?ckSize=1024" $GIB)
  t1=$(cpu_ns "$NODE_PID")
  cpu=""
  if [ -n "$node" ]; then
    cpu=$(calc "($t1 - $t0) / $NS_PER_S")
    DL_NODE+=("$node")
    CPU_SENT+=("$cpu")
    CPU_BOTH+=("$(calc "$cpu + $(cat "$WORK/client_cpu")")")
    CPU_CURL+=("$(cat "$WORK/client_cpu")")
  fi
  t0=$(nginx_ns)
  ngx=$(curl_download "$NGINX_URL/zero-1g" $GIB)
  t1=$(nginx_ns)
  ngx_cpu=""
  if [ -n "$ngx" ]; then
    ngx_cpu=$(calc "($t1 - $t0) / $NS_PER_S")
    DL_NGINX+=("$ngx")
    CPU_SENT_NGINX+=("$ngx_cpu")
    CPU_BOTH_NGINX+=("$(calc "$ngx_cpu + $(cat "$WORK/client_cpu")")")
    CPU_CURL_NGINX+=("$(cat "$WORK/client_cpu")")
  fi
  node_raw=$(raw_download "$NODE_PORT" "/download?ckSize=1024" $GIB) && DL_NODE_RAW+=("$node_raw")
  ngx_raw=$(raw_download "$NGINX_PORT" /zero-1g $GIB) && DL_NGINX_RAW+=("$ngx_raw")
  ipr=$(iperf_single -R) && DL_IPERF_R+=("$ipr")
  node_trunc=$(raw_download "$NODE_PORT" "/download?ckSize=1024" $GIB --discard) && DL_NODE_TRUNC+=("$node_trunc")
  ngx_trunc=$(raw_download "$NGINX_PORT" /zero-1g $GIB --discard) && DL_NGINX_TRUNC+=("$ngx_trunc")
  say "   rep $rep: curl: node $(fmt "$(per_mib "$node")") MiB/s ($(fmt "$cpu" 2) CPU s)," \
    "nginx $(fmt "$(per_mib "$ngx")") ($(fmt "$ngx_cpu" 2) CPU s); raw: node $(fmt "$(per_mib "$node_raw")"), nginx $(fmt "$(per_mib "$ngx_raw")");" \
    "iperf3 -R $(fmt "$(per_mib "$ipr")") MiB/s; discarding: node $(fmt "$(per_mib "$node_trunc")"), nginx $(fmt "$(per_mib "$ngx_trunc")")"
done
M_DL_NODE=$(per_mib "$(median "${DL_NODE[@]}")")
M_DL_NGINX=$(per_mib "$(median "${DL_NGINX[@]}")")
M_DL_NODE_RAW=$(per_mib "$(median "${DL_NODE_RAW[@]}")")
M_DL_NGINX_RAW=$(per_mib "$(median "${DL_NGINX_RAW[@]}")")
M_DL_IPERF_R=$(per_mib "$(median "${DL_IPERF_R[@]}")")
M_CPU_SENT=$(median "${CPU_SENT[@]}")
M_CPU_SENT_NGINX=$(median "${CPU_SENT_NGINX[@]}")
M_CPU_BOTH=$(median "${CPU_BOTH[@]}")
M_CPU_BOTH_NGINX=$(median "${CPU_BOTH_NGINX[@]}")
M_CPU_CURL=$(median "${CPU_CURL[@]}")
M_CPU_CURL_NGINX=$(median "${CPU_CURL_NGINX[@]}")
M_DL_NODE_TRUNC=$(per_mib "$(median "${DL_NODE_TRUNC[@]}")")
M_DL_NGINX_TRUNC=$(per_mib "$(median "${DL_NGINX_TRUNC[@]}")")

# ================================================================ 2. 64 connections, 4 MiB bodies

say "2. aggregate throughput, $WRK_CONNS connections downloading 4 MiB bodies ($WRK_DURATION each)"
AGG_NODE=()
AGG_NGINX=()
AGG_CPU_NODE=()
AGG_CPU_NGINX=()
AGG_BOTH_NODE=()
AGG_BOTH_NGINX=()
for rep in $(seq 1 "$REPS"); do
  t0=$(cpu_ns "$NODE_PID")
  if out=$(wrk_run "$NODE_URL/download?ckSize=4"); then
    t1=$(cpu_ns "$NODE_PID")
    read -r rps mibs total errs <<<"$out"
    AGG_NODE+=("$mibs")
    # CPU seconds per GiB over what the clients read in all.
    cpu=$(calc "($t1 - $t0) / $NS_PER_S / ($total / 1024)")
    AGG_CPU_NODE+=("$cpu")
    AGG_BOTH_NODE+=("$(calc "$cpu + $(cat "$WORK/client_cpu") / ($total / 1024)")")
    [ -n "$errs" ] && say "   node: $errs"
    node_line="node $(fmt "$mibs") MiB/s ($(fmt "$rps") req/s, $(fmt "$cpu" 3) CPU s/GiB)"
  else
    node_line="node failed"
  fi
  t0=$(nginx_ns)
  if out=$(wrk_run "$NGINX_URL/zero-4m"); then
    t1=$(nginx_ns)
    read -r rps mibs total errs <<<"$out"
    AGG_NGINX+=("$mibs")
    cpu=$(calc "($t1 - $t0) / $NS_PER_S / ($total / 1024)")
    AGG_CPU_NGINX+=("$cpu")
    AGG_BOTH_NGINX+=("$(calc "$cpu + $(cat "$WORK/client_cpu") / ($total / 1024)")")
    [ -n "$errs" ] && say "   nginx: $errs"
    ngx_line="nginx $(fmt "$mibs") MiB/s ($(fmt "$rps") req/s, $(fmt "$cpu" 3) CPU s/GiB)"
  else
    ngx_line="nginx failed"
  fi
  say "   rep $rep: $node_line, $ngx_line"
done
M_AGG_NODE=$(median "${AGG_NODE[@]}")
M_AGG_NGINX=$(median "${AGG_NGINX[@]}")
M_AGG_CPU_NODE=$(median "${AGG_CPU_NODE[@]}")
M_AGG_CPU_NGINX=$(median "${AGG_CPU_NGINX[@]}")
M_AGG_BOTH_NODE=$(median "${AGG_BOTH_NODE[@]}")
M_AGG_BOTH_NGINX=$(median "${AGG_BOTH_NGINX[@]}")

# ================================================================ 5. small requests

say "5. small requests over $WRK_CONNS keep-alive connections ($WRK_DURATION each)"
RPS_NODE=()
RPS_NGINX=()
for rep in $(seq 1 "$REPS"); do
  node_rps=""
  ngx_rps=""
  if out=$(wrk_run "$NODE_URL/tiny"); then
    read -r node_rps _ _ errs <<<"$out"
    RPS_NODE+=("$node_rps")
    [ -n "$errs" ] && say "   node: $errs"
  fi
  if out=$(wrk_run "$NGINX_URL/tiny"); then
    read -r ngx_rps _ _ errs <<<"$out"
    RPS_NGINX+=("$ngx_rps")
    [ -n "$errs" ] && say "   nginx: $errs"
  fi
  say "   rep $rep: node $(fmt "$node_rps" 0) req/s, nginx $(fmt "$ngx_rps" 0) req/s"
done
M_RPS_NODE=$(median "${RPS_NODE[@]}")
M_RPS_NGINX=$(median "${RPS_NGINX[@]}")

# churn_run URL CPU_COMMAND: wrk with a new connection for every request
# (Connection: close) from $CHURN_CONNS clients; prints "<requests/s> <server CPU
# microseconds per request>", the CPU read with CPU_COMMAND before and after.
churn_run() {
  local cmd=(timeout 60 wrk -t"$WRK_THREADS" -c"$CHURN_CONNS" -d"$WRK_DURATION" --timeout 10s
    -H "Connection: close" "$1")
  note "$(quote "${cmd[@]}")"
  local out t0 t1
  t0=$($2)
  out=$("${cmd[@]}" 2>&1) || { fail "wrk $1: exit $?"; return 1; }
  t1=$($2)
  awk -v ns=$((t1 - t0)) '
    /^Requests\/sec:/ { rps = $2 }
    / requests in / { n = $1 }
    END { if (rps == "" || n + 0 == 0) exit 1; printf "%s %.2f\n", rps, ns / 1000 / n }' <<<"$out" ||
    { fail "wrk $1: unreadable output"; return 1; }
}

say "5. a new connection for every small request, $CHURN_CONNS clients ($WRK_DURATION each)"
CHURN_NODE=()
CHURN_NGINX=()
CHURN_CPU_NODE=()
CHURN_CPU_NGINX=()
for rep in $(seq 1 "$REPS"); do
  node_rps=""
  ngx_rps=""
  if out=$(churn_run "$NODE_URL/tiny" "cpu_ns $NODE_PID"); then
    read -r node_rps node_us <<<"$out"
    CHURN_NODE+=("$node_rps")
    CHURN_CPU_NODE+=("$node_us")
  fi
  if out=$(churn_run "$NGINX_URL/tiny" nginx_ns); then
    read -r ngx_rps ngx_us <<<"$out"
    CHURN_NGINX+=("$ngx_rps")
    CHURN_CPU_NGINX+=("$ngx_us")
  fi
  say "   rep $rep: node $(fmt "$node_rps" 0) req/s, nginx $(fmt "$ngx_rps" 0) req/s"
done
M_CHURN_NODE=$(median "${CHURN_NODE[@]}")
M_CHURN_NGINX=$(median "${CHURN_NGINX[@]}")
M_CHURN_CPU_NODE=$(median "${CHURN_CPU_NODE[@]}")
M_CHURN_CPU_NGINX=$(median "${CHURN_CPU_NGINX[@]}")

# ================================================================ 6. uploads

# upload_curl FILE [chunked]: prints "<bytes/s> <node CPU s per GiB>".
upload_curl() {
  local file=$1 size cmd out code sent speed t0 t1
  size=$(stat -c %s "$file")
  if [ "${2:-}" = chunked ]; then
    cmd=(curl -s -o /dev/null --max-time 120 -w '%{http_code} %{size_upload} %{speed_upload}'
      -H 'Transfer-Encoding: chunked' -T - "$NODE_URL/upload")
    note "$(quote "${cmd[@]}") < $file"
    t0=$(cpu_ns "$NODE_PID")
    out=$("${cmd[@]}" <"$file") || { fail "chunked upload: curl exit $?"; return 1; }
  else
    cmd=(curl -s -o /dev/null --max-time 120 -w '%{http_code} %{size_upload} %{speed_upload}'
      -T "$file" "$NODE_URL/upload")
    note "$(quote "${cmd[@]}")"
    t0=$(cpu_ns "$NODE_PID")
    out=$("${cmd[@]}") || { fail "upload: curl exit $?"; return 1; }
  fi
  t1=$(cpu_ns "$NODE_PID")
  read -r code sent speed <<<"$out"
  # A chunked upload counts its framing in size_upload: the body is at least the file.
  if [ "$code" != 200 ] || [ "$sent" -lt "$size" ]; then
    fail "upload ${2:-} of $file: status $code, $sent of $size bytes"
    return 1
  fi
  # speed_upload counts the framing too; the rate of the body is size / time.
  speed=$(calc "$speed * $size / $sent")
  echo "$speed $(calc "($t1 - $t0) / $NS_PER_S / ($size / $GIB)")"
}

# upload_raw FILE [CHUNK_BYTES]: prints "<bytes/s> <node CPU s per GiB>".
upload_raw() {
  local file=$1 size cmd out code sent speed t0 t1
  size=$(stat -c %s "$file")
  cmd=(python3 "$HERE/upload_raw.py" --port "$NODE_PORT" --file "$file" --timeout 120)
  [ -n "${2:-}" ] && cmd+=(--chunk-size "$2")
  note "$(quote "${cmd[@]}")"
  t0=$(cpu_ns "$NODE_PID")
  out=$("${cmd[@]}")
  t1=$(cpu_ns "$NODE_PID")
  read -r code sent _ speed _ <<<"$out"
  if [ "$code" != 200 ] || [ "$sent" != "$size" ]; then
    fail "raw upload ${2:+chunked }of $file: '$out'"
    return 1
  fi
  echo "$speed $(calc "($t1 - $t0) / $NS_PER_S / ($size / $GIB)")"
}

say "6. single-stream uploads: 1 GiB with Content-Length, ${CHUNKED_MIB} MiB chunked, vs iperf3"
RSS_BEFORE_UP=$(rss_kib "$NODE_PID")
UP_CURL=()
UP_RAW=()
UP_CHUNKED=()
UP_RAW_CHUNKED=()
CPU_RECV=()
CPU_RECV_CHUNKED=()
UP_IPERF=()
for rep in $(seq 1 "$REPS"); do
  line="   rep $rep:"
  if out=$(upload_curl "$SHM/zero-1g"); then
    read -r s c <<<"$out"
    UP_CURL+=("$s")
    CPU_RECV+=("$c")
    line+=" curl -T $(fmt "$(per_mib "$s")") MiB/s ($(fmt "$c" 2) CPU s/GiB),"
  fi
  if out=$(upload_raw "$SHM/written-1g"); then
    read -r s c <<<"$out"
    UP_RAW+=("$s")
    line+=" raw $(fmt "$(per_mib "$s")"),"
  fi
  if out=$(upload_curl "$SHM/zero-chunked" chunked); then
    read -r s c <<<"$out"
    UP_CHUNKED+=("$s")
    CPU_RECV_CHUNKED+=("$c")
    line+=" curl chunked $(fmt "$(per_mib "$s")") ($(fmt "$c" 2) CPU s/GiB),"
  fi
  if out=$(upload_raw "$SHM/zero-chunked" $MIB); then
    read -r s c <<<"$out"
    UP_RAW_CHUNKED+=("$s")
    line+=" raw chunked $(fmt "$(per_mib "$s")"),"
  fi
  if ipf=$(iperf_single); then
    UP_IPERF+=("$ipf")
    line+=" iperf3 $(fmt "$(per_mib "$ipf")") MiB/s"
  fi
  say "$line"
done
RSS_AFTER_UP=$(rss_kib "$NODE_PID")
# Every figure in MiB/s from here on.
M_UP_CURL=$(per_mib "$(median "${UP_CURL[@]}")")
M_UP_RAW=$(per_mib "$(median "${UP_RAW[@]}")")
M_UP_CHUNKED=$(per_mib "$(median "${UP_CHUNKED[@]}")")
M_UP_RAW_CHUNKED=$(per_mib "$(median "${UP_RAW_CHUNKED[@]}")")
M_UP_IPERF=$(per_mib "$(median "${UP_IPERF[@]}")")
M_CPU_RECV=$(median "${CPU_RECV[@]}")
M_CPU_RECV_CHUNKED=$(median "${CPU_RECV_CHUNKED[@]}")

if ! kill -0 "$NODE_PID" 2>/dev/null; then
  fail "the node is no longer running"
fi
RSS_END=$(rss_kib "$NODE_PID")

# As for the idle connections, a node of its own, so that memory kept from the
# earlier parts cannot hide the growth.
say "6. $CONCURRENT_UPLOADS concurrent uploads of $CONCURRENT_MIB MiB at $CONCURRENT_RATE/s each (a fresh node)"
CONC_PORT=$(free_port)
start_node "$CONC_PORT" "$WORK/node-concurrent.log" || { echo "the node did not start" >&2; exit 1; }
CONC_NODE=$STARTED_PID
curl -s -o /dev/null -T "$SHM/zero-4m" "http://127.0.0.1:$CONC_PORT/upload"
sleep 0.5
RSS_BEFORE_CONC=$(rss_kib "$CONC_NODE")
FDS_BEFORE_CONC=$(fd_count "$CONC_NODE")
conc_cmd=(curl -s -o /dev/null --max-time 100 -w '%{http_code}\n' --limit-rate "$CONCURRENT_RATE"
  -T "$SHM/zero-concurrent" "http://127.0.0.1:$CONC_PORT/upload")
note "$(quote "${conc_cmd[@]}")   # $CONCURRENT_UPLOADS at once"
CONC_PIDS=()
for i in $(seq 1 "$CONCURRENT_UPLOADS"); do
  "${conc_cmd[@]}" >"$WORK/conc.$i" 2>&1 &
  CONC_PIDS+=($!)
  PIDS+=($!)
done
FULL_SAMPLES=()
PEAK_RSS=0
PEAK_OPEN=0
deadline=$(($(date +%s) + 110))
while [ "$(date +%s)" -lt "$deadline" ]; do
  running=0
  for pid in "${CONC_PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && running=$((running + 1)); done
  [ "$running" -eq 0 ] && break
  r=$(rss_kib "$CONC_NODE")
  open=$(($(fd_count "$CONC_NODE") - FDS_BEFORE_CONC))
  [ "$r" -gt "$PEAK_RSS" ] && PEAK_RSS=$r
  [ "$open" -gt "$PEAK_OPEN" ] && PEAK_OPEN=$open
  # Samples while (nearly) every upload is connected and sending.
  [ "$open" -ge $((CONCURRENT_UPLOADS * 95 / 100)) ] && FULL_SAMPLES+=("$r")
  sleep 0.5
done
for pid in "${CONC_PIDS[@]}"; do
  kill -0 "$pid" 2>/dev/null && { fail "concurrent upload $pid still running after 110 s"; kill "$pid"; }
  wait "$pid" 2>/dev/null
  forget "$pid"
done
CONC_OK=$(cat "$WORK"/conc.* | grep -c '^200$')
[ "$CONC_OK" = "$CONCURRENT_UPLOADS" ] ||
  fail "concurrent uploads: $CONC_OK of $CONCURRENT_UPLOADS answered 200 (others: $(cat "$WORK"/conc.* | grep -v '^200$' | sort | uniq -c | tr '\n' ' '))"
sleep 1
RSS_AFTER_CONC=$(rss_kib "$CONC_NODE")
kill -0 "$CONC_NODE" 2>/dev/null || fail "concurrent uploads: the node ended"
stop "$CONC_NODE"
M_FULL_RSS=$(median "${FULL_SAMPLES[@]}")
GROWTH_PEAK=$(calc "($PEAK_RSS - $RSS_BEFORE_CONC) / $CONCURRENT_UPLOADS")
GROWTH_MEDIAN=$([ -n "$M_FULL_RSS" ] && calc "($M_FULL_RSS - $RSS_BEFORE_CONC) / $CONCURRENT_UPLOADS")
say "   $CONC_OK/$CONCURRENT_UPLOADS answered 200; up to $PEAK_OPEN connections at once; RSS before $RSS_BEFORE_CONC KiB," \
  "peak $PEAK_RSS KiB, median while all ran $(fmt "$M_FULL_RSS" 0) KiB (${#FULL_SAMPLES[@]} samples), after $RSS_AFTER_CONC KiB"

# ================================================================ report

R_DL_IPERF=$(ratio "$M_DL_NODE" "$M_DL_IPERF_R")
R_DL_NGINX=$(ratio "$M_DL_NODE" "$M_DL_NGINX")
R_DL_RAW_IPERF=$(ratio "$M_DL_NODE_RAW" "$M_DL_IPERF_R")
R_DL_RAW_NGINX=$(ratio "$M_DL_NODE_RAW" "$M_DL_NGINX_RAW")
R_AGG=$(ratio "$M_AGG_NODE" "$M_AGG_NGINX")
R_CPU_SENT=$(ratio "$M_CPU_SENT" "$M_CPU_SENT_NGINX")
R_AGG_CPU=$(ratio "$M_AGG_CPU_NODE" "$M_AGG_CPU_NGINX")
R_CPU_BOTH=$(ratio "$M_CPU_BOTH" "$M_CPU_BOTH_NGINX")
R_CPU_CURL=$(ratio "$M_CPU_CURL" "$M_CPU_CURL_NGINX")
R_AGG_BOTH=$(ratio "$M_AGG_BOTH_NODE" "$M_AGG_BOTH_NGINX")
R_DL_TRUNC_IPERF=$(ratio "$M_DL_NODE_TRUNC" "$M_DL_IPERF_R")
R_DL_TRUNC_NGINX=$(ratio "$M_DL_NODE_TRUNC" "$M_DL_NGINX_TRUNC")
R_RPS=$(ratio "$M_RPS_NODE" "$M_RPS_NGINX")
R_CHURN=$(ratio "$M_CHURN_NODE" "$M_CHURN_NGINX")
R_CHURN_CPU=$(ratio "$M_CHURN_CPU_NODE" "$M_CHURN_CPU_NGINX")
R_UP_CURL=$(ratio "$M_UP_CURL" "$M_UP_IPERF")
R_UP_RAW=$(ratio "$M_UP_RAW" "$M_UP_IPERF")
R_UP_CHUNKED=$(ratio "$M_UP_CHUNKED" "$M_UP_IPERF")
R_UP_RAW_CHUNKED=$(ratio "$M_UP_RAW_CHUNKED" "$M_UP_IPERF")
# The client must not be what limits a single stream: the better of the two clients counts.
better() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" && b == "") print ""; else print (a + 0 > b + 0) ? a : b }'; }
BEST_DL=$(better "$R_DL_IPERF" "$R_DL_RAW_IPERF")
BEST_UP=$(better "$R_UP_CURL" "$R_UP_RAW")

cat <<EOF

## VORN node vs nginx / iperf3 on 127.0.0.1 ($(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end)

Medians of $REPS runs each (node and peer interleaved). MiB = 2^20 bytes, GiB = 2^30 bytes.
iperf3 single stream, $IPERF_SECONDS s, 1 MiB writes: server to client (-R, the direction of a download) $(fmt "$M_DL_IPERF_R") MiB/s (rows 1); client to server (the direction of an upload) $(fmt "$M_UP_IPERF") MiB/s (rows 6).

| # | Figure | Node | Peer | Peer value | Node/peer | Target | Mark |
|---|---|---|---|---|---|---|---|
| 1 | Single-stream 1 GiB download, curl (MiB/s) | $(fmt "$M_DL_NODE") | iperf3 -R | $(fmt "$M_DL_IPERF_R") | $(fmt "$R_DL_IPERF" 3) | ≥ 0.90 | $(mark "$R_DL_IPERF" ">=" 0.90) |
| 1 | Single-stream 1 GiB download, raw socket receiver (MiB/s) | $(fmt "$M_DL_NODE_RAW") | iperf3 -R | $(fmt "$M_DL_IPERF_R") | $(fmt "$R_DL_RAW_IPERF" 3) | ≥ 0.90 | $(mark "$R_DL_RAW_IPERF" ">=" 0.90) |
| 1 | Single-stream download: better receiver of the two above | | iperf3 -R | | $(fmt "$BEST_DL" 3) | ≥ 0.90 | $(mark "$BEST_DL" ">=" 0.90) |
| 1 | Single-stream 1 GiB download, curl (MiB/s) | $(fmt "$M_DL_NODE") | nginx 1 GiB file | $(fmt "$M_DL_NGINX") | $(fmt "$R_DL_NGINX" 3) | ≥ 1.00 | $(mark "$R_DL_NGINX" ">=" 1.0) |
| 1 | Single-stream 1 GiB download, raw socket receiver (MiB/s) | $(fmt "$M_DL_NODE_RAW") | nginx 1 GiB file | $(fmt "$M_DL_NGINX_RAW") | $(fmt "$R_DL_RAW_NGINX" 3) | (info) | |
| 1 | Single-stream 1 GiB download, receiver discarding in the kernel (MSG_TRUNC) (MiB/s) | $(fmt "$M_DL_NODE_TRUNC") | iperf3 -R | $(fmt "$M_DL_IPERF_R") | $(fmt "$R_DL_TRUNC_IPERF" 3) | ≥ 0.90 | $(mark "$R_DL_TRUNC_IPERF" ">=" 0.90) |
| 1 | Single-stream 1 GiB download, receiver discarding in the kernel (MiB/s) | $(fmt "$M_DL_NODE_TRUNC") | nginx 1 GiB file | $(fmt "$M_DL_NGINX_TRUNC") | $(fmt "$R_DL_TRUNC_NGINX" 3) | (info) | |
| 2 | $WRK_CONNS connections, 4 MiB bodies (MiB/s) | $(fmt "$M_AGG_NODE") | nginx 4 MiB file | $(fmt "$M_AGG_NGINX") | $(fmt "$R_AGG" 3) | ≥ 1.00 | $(mark "$R_AGG" ">=" 1.0) |
| 2 | Server CPU seconds per GiB sent, $WRK_CONNS connections, 4 MiB bodies | $(fmt "$M_AGG_CPU_NODE" 3) | nginx (all processes) | $(fmt "$M_AGG_CPU_NGINX" 3) | $(fmt "$R_AGG_CPU" 3) | ≤ 1.00 | $(mark "$R_AGG_CPU" "<=" 1.0) |
| 2 | Server and wrk CPU seconds per GiB, together, $WRK_CONNS connections, 4 MiB bodies | $(fmt "$M_AGG_BOTH_NODE" 3) | nginx and wrk | $(fmt "$M_AGG_BOTH_NGINX" 3) | $(fmt "$R_AGG_BOTH" 3) | (info) | |
| 3 | Server CPU seconds per GiB sent, single-stream 1 GiB download (curl) | $(fmt "$M_CPU_SENT" 3) | nginx (all processes) | $(fmt "$M_CPU_SENT_NGINX" 3) | $(fmt "$R_CPU_SENT" 3) | ≤ 0.80 | $(mark "$R_CPU_SENT" "<=" 0.80) |
| 3 | Server and curl CPU seconds per GiB, together, single-stream 1 GiB download | $(fmt "$M_CPU_BOTH" 3) | nginx and curl | $(fmt "$M_CPU_BOTH_NGINX" 3) | $(fmt "$R_CPU_BOTH" 3) | (info) | |
| 3 | curl's CPU seconds per GiB received, single-stream 1 GiB download (1 GiB at the node's median rate takes $(fmt "$(ratio 1024 "$M_DL_NODE")" 3) s) | $(fmt "$M_CPU_CURL" 3) | curl from nginx | $(fmt "$M_CPU_CURL_NGINX" 3) | $(fmt "$R_CPU_CURL" 3) | (info) | |
| 4 | Node RSS idle (KiB) | $(fmt "$M_IDLE_RSS" 0) | | | | (info) | |
| 4 | Node RSS with $IDLE_CONNS idle keep-alive connections (KiB) | $(fmt "$M_WITH_RSS" 0) | | | | (info) | |
| 4 | Memory per idle keep-alive connection (bytes) | $(fmt "$M_PER_CONN" 0) | | | | ≤ 2048 | $(mark "$M_PER_CONN" "<=" 2048) |
| 5 | Small requests, $WRK_CONNS keep-alive connections (req/s) | $(fmt "$M_RPS_NODE" 0) | nginx return 200 | $(fmt "$M_RPS_NGINX" 0) | $(fmt "$R_RPS" 3) | ≥ 1.00 | $(mark "$R_RPS" ">=" 1.0) |
| 5 | A new connection for every small request, $CHURN_CONNS clients (req/s) | $(fmt "$M_CHURN_NODE" 0) | nginx return 200 | $(fmt "$M_CHURN_NGINX" 0) | $(fmt "$R_CHURN" 3) | (info) | |
| 5 | Server CPU microseconds per new connection and its request | $(fmt "$M_CHURN_CPU_NODE" 1) | nginx (all processes) | $(fmt "$M_CHURN_CPU_NGINX" 1) | $(fmt "$R_CHURN_CPU" 3) | (info) | |
| 6 | Single-stream 1 GiB upload, Content-Length, curl -T (MiB/s) | $(fmt "$M_UP_CURL") | iperf3 | $(fmt "$M_UP_IPERF") | $(fmt "$R_UP_CURL" 3) | ≥ 0.90 | $(mark "$R_UP_CURL" ">=" 0.90) |
| 6 | Single-stream 1 GiB upload, Content-Length, raw socket sendfile (MiB/s) | $(fmt "$M_UP_RAW") | iperf3 | $(fmt "$M_UP_IPERF") | $(fmt "$R_UP_RAW" 3) | ≥ 0.90 | $(mark "$R_UP_RAW" ">=" 0.90) |
| 6 | Single-stream upload: better sender of the two above | | iperf3 | | $(fmt "$BEST_UP" 3) | ≥ 0.90 | $(mark "$BEST_UP" ">=" 0.90) |
| 6 | Single-stream $CHUNKED_MIB MiB chunked upload, curl (MiB/s) | $(fmt "$M_UP_CHUNKED") | iperf3 | $(fmt "$M_UP_IPERF") | $(fmt "$R_UP_CHUNKED" 3) | (info) | |
| 6 | Single-stream $CHUNKED_MIB MiB chunked upload, raw socket, 1 MiB chunks (MiB/s) | $(fmt "$M_UP_RAW_CHUNKED") | iperf3 | $(fmt "$M_UP_IPERF") | $(fmt "$R_UP_RAW_CHUNKED" 3) | (info) | |
| 6 | Node CPU seconds per GiB received, Content-Length (curl -T) | $(fmt "$M_CPU_RECV" 3) | | | | (info) | |
| 6 | Node CPU seconds per GiB received, chunked (curl) | $(fmt "$M_CPU_RECV_CHUNKED" 3) | | | | (info) | |
| 6 | Node RSS before / after the single-stream uploads (KiB) | $RSS_BEFORE_UP / $RSS_AFTER_UP | | | | (info) | |
| 6 | Fresh node RSS before / peak during / after $CONCURRENT_UPLOADS concurrent uploads (KiB) | $RSS_BEFORE_CONC / $PEAK_RSS / $RSS_AFTER_CONC | | | | (info) | |
| 6 | RSS growth per concurrent upload, peak (KiB) | $(fmt "$GROWTH_PEAK" 1) | | | | < 1024 | $(mark "$GROWTH_PEAK" "<" 1024) |
| 6 | RSS growth per concurrent upload, median while all ran (KiB) | $(fmt "$GROWTH_MEDIAN" 1) | | | | < 1024 | $(mark "$GROWTH_MEDIAN" "<" 1024) |

Main node RSS: $RSS_FIRST KiB after start, $RSS_END KiB after all single-stream and wrk runs.
Idle connections still held by the node when released: ${STILL_OPEN[*]:-none} (of $IDLE_CONNS per run).
Concurrent uploads answered 200: $CONC_OK of $CONCURRENT_UPLOADS; most connections open at once: $PEAK_OPEN.

### Commands

EOF
sed 's/^/    /' "$WORK/commands"
printf '\nnginx configuration:\n\n'
sed 's/^/    /' "$WORK/nginx/nginx.conf"

if [ -s "$WORK/node.log" ] && [ "$(grep -vc -e 'Loading environment' -e 'No .env file' -e 'started\. Debug' "$WORK/node.log")" -gt 0 ]; then
  printf '\nNode log (beyond start-up):\n\n'
  grep -v -e 'Loading environment' -e 'No .env file' -e 'started\. Debug' "$WORK/node.log" | head -20 | sed 's/^/    /'
fi

# 7. HTTPS against nginx: a script of its own, run with the same node binary.
NODE="$NODE" REPS="$REPS" "$HERE/https.sh" || fail "bench/https.sh: a measurement failed (see its list above)"

# shellcheck disable=SC2119  # finish has an optional argument of its own
finish
