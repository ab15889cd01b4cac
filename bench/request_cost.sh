#!/usr/bin/env bash
# shellcheck disable=SC2317  # cleanup and its helpers run from the EXIT trap
# User-space instructions per small request and per TLS handshake, node
# against nginx, counted by valgrind's callgrind rather than timed: the count
# does not move with the load on the machine, so a change to the request path
# shows in it even on a busy machine where request rates spread by a third
# from one round to the next.
#
#   bench/request_cost.sh               installs the peers, builds the release node, counts
#   COUNT=5000 bench/request_cost.sh    more requests per run (default 2000)
#   HANDSHAKES=400 bench/request_cost.sh   more handshakes per run (default 200)
#   NODE=/path/to/vorn-node bench/request_cost.sh
#
# Each server runs twice under callgrind per figure, serving COUNT and then
# 2 x COUNT requests on one keep-alive connection (bench/keepalive_requests.py,
# with a browser's header fields), over plain HTTP and over TLS 1.3, or making
# HANDSHAKES and then 2 x HANDSHAKES full TLS 1.3 handshakes
# (bench/tls_handshakes, one thread, a new connection and session each); the
# difference of the two totals over the smaller count is the cost of one,
# without start-up and shutdown. Kernel time (the system calls) is not in the
# count. The node serves its custom endpoint ("ok"), nginx a location that
# returns the same; both present the same ECDSA P-256 certificate. Loopback
# only; every process is stopped by its PID.
set -uo pipefail

COUNT=${COUNT:-2000}
HANDSHAKES=${HANDSHAKES:-200}

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
SCRIPT_START=$(date +%s)
BENCH_NAME=request-cost
# shellcheck source=bench/common.sh
. "$HERE/common.sh"

prepare valgrind nginx python3 openssl

make_certificate ec
prepare_handshaker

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

# The clients. Each takes the port and a count, and fails when anything but
# that many requests or handshakes succeeded.
plain_requests() { python3 "$HERE/keepalive_requests.py" "$1" "$2" /tiny; }
tls_requests() { python3 "$HERE/keepalive_requests.py" "$1" "$2" /tiny --tls; }
# handshake_run PORT COUNT SECONDS: the handshake client, one thread.
handshake_run() {
  timeout $(($3 + 20)) "$HANDSHAKER" --connect "127.0.0.1:$1" --servername localhost --tls1_3 \
    --groups X25519:P-256:P-384 --threads 1 --seconds "$3" --count "$2"
}
tls_handshakes() {
  local out
  # The first handshake under valgrind translates all the OpenSSL code it
  # runs, and can take longer than the client's 2 s limit per call. One is
  # made, and may fail, before the counted ones, in both runs alike: it
  # cancels out of the difference.
  handshake_run "$1" 1 30 >/dev/null 2>&1 || true
  out=$(handshake_run "$1" "$2" 280) || return 1
  [[ "$out" == "handshakes=$2 failures=0 "* ]] || { echo "$out" >&2; return 1; }
}

# stop_server PID NAME: ends a server under valgrind and waits for it. A
# signal that comes while valgrind is busy can be lost (an idle nginx then
# sleeps on), so it is sent again every second while the server runs; after
# 30 s it is killed, which loses its counts.
stop_server() {
  local pid=$1 name=$2 _ state
  for _ in $(seq 1 30); do
    kill -TERM "$pid" 2>/dev/null || break
    for _ in $(seq 1 10); do
      state=$(ps -o stat= -p "$pid" 2>/dev/null)
      [[ -z "$state" || "$state" == Z* ]] && break 2
      sleep 0.1
    done
  done
  state=$(ps -o stat= -p "$pid" 2>/dev/null)
  if [[ -n "$state" && "$state" != Z* ]]; then
    kill -KILL "$pid" 2>/dev/null
    fail "$name: did not end within 30 s of being told to"
  fi
  wait "$pid" 2>/dev/null
  forget "$pid"
}

# instructions NAME PORT COMMAND...: starts COMMAND under callgrind (with PORT
# free for it, and CMD_ENV in its environment), runs the client CLIENT with
# RUNS and stops it; prints the instructions it executed in all, or nothing
# when a step failed.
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
  elif ! "$CLIENT" "$port" "$RUNS"; then
    fail "$name: $CLIENT failed"
  fi
  stop_server "$pid" "$name"
  if [ -s "$out" ]; then
    awk '/^summary:/ {print $2}' "$out"
  else
    fail "$name: callgrind wrote no counts"
  fi
}

# per_unit NAME COMMAND-MAKER CLIENT COUNT [tls]: the instructions of one
# request or handshake. The maker, given a port and "tls" or nothing, sets CMD
# to the server's command line and CMD_ENV to its environment settings
# (outside valgrind, which would not follow env's exec).
per_unit() {
  local name=$1 maker=$2 count=$4 small large port
  CLIENT=$3
  port=$(free_port)
  $maker "$port" "${5:-}"
  RUNS=$count
  small=$(instructions "$name-1" "$port" "${CMD[@]}")
  port=$(free_port)
  $maker "$port" "${5:-}"
  RUNS=$((2 * count))
  large=$(instructions "$name-2" "$port" "${CMD[@]}")
  [ -n "$small" ] && [ -n "$large" ] && echo $(((large - small) / count))
}

node_command() {
  CMD_ENV=(PORT="$1" INTERFACE=127.0.0.1 CUSTOM_ENDPOINT=/tiny CUSTOM_CONTENT=ok)
  if [ "$2" = tls ]; then
    CMD_ENV+=(SSL=true HOST=localhost TLS_CERT_FILE="$WORK/ec.pem" TLS_KEY_FILE="$WORK/ec.key")
  fi
  CMD=("$NODE")
}
nginx_command() {
  local dir="$WORK/nginx-$1" listen="listen 127.0.0.1:$1;"
  if [ "$2" = tls ]; then
    listen="listen 127.0.0.1:$1 ssl; ssl_protocols TLSv1.3;
        ssl_certificate $WORK/ec.pem; ssl_certificate_key $WORK/ec.key;"
  fi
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
        $listen
        location = /tiny { default_type text/plain; return 200 "ok"; }
    }
}
CONF
  CMD_ENV=()
  CMD=(nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log")
}

say "counting the node's instructions ($COUNT and $((2 * COUNT)) requests, $HANDSHAKES and $((2 * HANDSHAKES)) handshakes)"
NODE_PLAIN=$(per_unit node-plain node_command plain_requests "$COUNT")
NODE_TLS=$(per_unit node-tls node_command tls_requests "$COUNT" tls)
NODE_HANDSHAKE=$(per_unit node-handshake node_command tls_handshakes "$HANDSHAKES" tls)
say "counting nginx's instructions"
NGINX_PLAIN=$(per_unit nginx-plain nginx_command plain_requests "$COUNT")
NGINX_TLS=$(per_unit nginx-tls nginx_command tls_requests "$COUNT" tls)
NGINX_HANDSHAKE=$(per_unit nginx-handshake nginx_command tls_handshakes "$HANDSHAKES" tls)

cat <<REPORT

| Server | Instructions per request | per request over TLS 1.3 | per full TLS 1.3 handshake |
|---|---|---|---|
| node | ${NODE_PLAIN:-n/a} | ${NODE_TLS:-n/a} | ${NODE_HANDSHAKE:-n/a} |
| nginx | ${NGINX_PLAIN:-n/a} | ${NGINX_TLS:-n/a} | ${NGINX_HANDSHAKE:-n/a} |
| node / nginx | $(fmt "$(ratio "$NODE_PLAIN" "$NGINX_PLAIN")" 2) | $(fmt "$(ratio "$NODE_TLS" "$NGINX_TLS")" 2) | $(fmt "$(ratio "$NODE_HANDSHAKE" "$NGINX_HANDSHAKE")" 3) |

User space only. Requests: GET /tiny with the header fields of a browser's
fetch, $COUNT and $((2 * COUNT)) on one keep-alive connection per run.
Handshakes: $HANDSHAKES and $((2 * HANDSHAKES)) per run, ECDSA P-256
certificate, key exchange groups X25519:P-256:P-384 offered, one at a time.
Under \`valgrind --tool=callgrind\`; node: $NODE.
REPORT
# shellcheck disable=SC2119  # finish has an optional argument of its own
finish
