#!/usr/bin/env bash
# shellcheck disable=SC2317  # cleanup and its helpers run from the EXIT trap
# User-space instructions per small request, node against nginx, counted by
# valgrind's callgrind rather than timed: the count does not move with the load
# on the machine, so a change to the request path shows in it even on a busy
# machine where request rates spread by a third from one round to the next.
#
#   bench/request_cost.sh               installs the peers, builds the release node, counts
#   COUNT=5000 bench/request_cost.sh    more requests per run (default 2000)
#   NODE=/path/to/vorn-node bench/request_cost.sh
#
# Each server runs twice under callgrind, serving COUNT and then 2 x COUNT
# requests on one keep-alive connection (bench/keepalive_requests.py, with a
# browser's header fields); the difference of the two totals over COUNT is the
# cost of one request, without start-up and shutdown. Kernel time (the system
# calls) is not in the count. The node serves its custom endpoint ("ok"), nginx
# a location that returns the same. Loopback only; every process is stopped by
# its PID.
set -uo pipefail

COUNT=${COUNT:-2000}

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
SCRIPT_START=$(date +%s)
BENCH_NAME=request-cost
# shellcheck source=bench/common.sh
. "$HERE/common.sh"

prepare valgrind nginx python3

# wait_port PORT: waits (at most 60 s: valgrind starts slowly) until PORT accepts.
wait_port() {
  for _ in $(seq 1 300); do
    python3 -c 'import socket, sys
socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()' "$1" 2>/dev/null &&
      return 0
    sleep 0.2
  done
  return 1
}

# instructions NAME PORT COMMAND...: starts COMMAND under callgrind (with PORT
# free for it, and CMD_ENV in its environment), sends REQUESTS requests and
# stops it; prints the instructions it executed in all, or nothing when a step
# failed.
instructions() {
  local name=$1 port=$2 out pid
  shift 2
  out="$WORK/$name.callgrind"
  (cd "$WORK" && exec env "${CMD_ENV[@]}" valgrind --tool=callgrind \
    --callgrind-out-file="$out" "$@" >"$WORK/$name.log" 2>&1) &
  pid=$!
  PIDS+=("$pid")
  if ! wait_port "$port"; then
    fail "$name: did not start listening (see its log)"
  elif ! python3 "$HERE/keepalive_requests.py" "$port" "$REQUESTS" /tiny; then
    fail "$name: the requests failed"
  fi
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  forget "$pid"
  if [ -s "$out" ]; then
    awk '/^summary:/ {print $2}' "$out"
  else
    fail "$name: callgrind wrote no counts"
  fi
}

# per_request NAME COMMAND-MAKER: the instructions of one request. The maker,
# given a port, sets CMD to the server's command line and CMD_ENV to its
# environment settings (outside valgrind, which would not follow env's exec).
per_request() {
  local name=$1 maker=$2 small large port
  port=$(free_port)
  $maker "$port"
  REQUESTS=$COUNT
  small=$(instructions "$name-1" "$port" "${CMD[@]}")
  port=$(free_port)
  $maker "$port"
  REQUESTS=$((2 * COUNT))
  large=$(instructions "$name-2" "$port" "${CMD[@]}")
  [ -n "$small" ] && [ -n "$large" ] && echo $(((large - small) / COUNT))
}

node_command() {
  CMD_ENV=(PORT="$1" INTERFACE=127.0.0.1 CUSTOM_ENDPOINT=/tiny CUSTOM_CONTENT=ok)
  CMD=("$NODE")
}
nginx_command() {
  local dir="$WORK/nginx-$1"
  mkdir -p "$dir/logs" "$dir/tmp"
  cat >"$dir/nginx.conf" <<CONF
$([ "$(id -u)" -eq 0 ] && echo "user $(id -un) $(id -gn);")
master_process off;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log error;
events { worker_connections 64; }
http {
    access_log off;
    keepalive_requests 1000000;
    client_body_temp_path $dir/tmp;
    server {
        listen 127.0.0.1:$1;
        location = /tiny { default_type text/plain; return 200 "ok"; }
    }
}
CONF
  CMD_ENV=()
  CMD=(nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log")
}

say "counting the node's instructions ($COUNT and $((2 * COUNT)) requests)"
NODE_COST=$(per_request node node_command)
say "counting nginx's instructions"
NGINX_COST=$(per_request nginx nginx_command)

cat <<REPORT

| Server | Instructions per request (user space) |
|---|---|
| node | ${NODE_COST:-n/a} |
| nginx | ${NGINX_COST:-n/a} |
| node / nginx | $(fmt "$(ratio "$NODE_COST" "$NGINX_COST")" 2) |

Requests: GET /tiny with the header fields of a browser's fetch, $COUNT and
$((2 * COUNT)) on one keep-alive connection per run, under
\`valgrind --tool=callgrind\`; node: $NODE.
REPORT
# shellcheck disable=SC2119  # finish has an optional argument of its own
finish
