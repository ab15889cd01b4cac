# shellcheck shell=bash disable=SC2317  # cleanup and its helpers run from the EXIT trap
# Bookkeeping shared by the benchmark scripts: processes started in the
# background and stopped by PID on exit, a work directory, progress lines, the
# list of failures and exact commands, and small arithmetic helpers.
#
# Source it after setting BENCH_NAME (names the temporary directories) and
# SCRIPT_START; it sets PIDS, SHM and WORK and installs the EXIT trap.

PIDS=()  # background processes started here and not yet reaped, stopped by PID on exit
SHM=""   # body files in tmpfs, when the script makes some
# The temporary directory holds the peers' prefixes, the logs and two lists kept
# in files, because measurements run in command substitutions (subshells): the
# failures and the exact commands used.
WORK=$(mktemp -d "/tmp/vorn-${BENCH_NAME}.XXXXXX") || exit 1
: >"$WORK/failures"
: >"$WORK/commands"

GIB=1073741824
MIB=1048576
NS_PER_S=1000000000

# ours PID: true while PID is still a child of this script (not a recycled PID).
ours() { [ "$(ps -o ppid= -p "$1" 2>/dev/null | tr -d ' ')" = "$$" ]; }
# forget PID: drops a reaped process from the list, so that its PID, once
# reused by the system, is never signalled.
forget() {
  local keep=() pid
  for pid in "${PIDS[@]}"; do [ "$pid" = "$1" ] || keep+=("$pid"); done
  PIDS=("${keep[@]}")
}
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    ours "$pid" && kill -TERM "$pid" 2>/dev/null
  done
  for pid in "${PIDS[@]}"; do
    # Give each a moment to end, then insist.
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
    ours "$pid" && kill -KILL "$pid" 2>/dev/null
  done
  [ -n "$SHM" ] && rm -rf "$SHM"
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# finish [WHAT]: prints the total time and the failures recorded with fail,
# and ends the script: status 1 when there were any. WHAT says what the list
# holds (by default, measurements that failed to run).
finish() {
  printf '\nTotal time: %d s\n' "$(($(date +%s) - SCRIPT_START))"
  if [ -s "$WORK/failures" ]; then
    printf '\n%d %s:\n' "$(wc -l <"$WORK/failures")" "${1:-measurement(s) failed to run}"
    sed 's/^/  - /' "$WORK/failures"
    exit 1
  fi
  exit 0
}
say() { printf '[%4ds] %s\n' "$(($(date +%s) - SCRIPT_START))" "$*" >&2; }
fail() {
  printf '%s\n' "$*" >>"$WORK/failures"
  say "FAILED: $*"
}
# Records a command line (once) for the list printed at the end.
note() {
  grep -Fxq -- "$*" "$WORK/commands" || printf '%s\n' "$*" >>"$WORK/commands"
}
# quote ARG...: the arguments as one shell command line, quoted where needed.
quote() {
  local out=() arg
  for arg in "$@"; do
    if [[ $arg =~ ^[A-Za-z0-9_./:=@%+,-]+$ ]]; then
      out+=("$arg")
    else
      out+=("'${arg//\'/\'\\\'\'}'")
    fi
  done
  printf '%s\n' "${out[*]}"
}

median() {
  [ $# -eq 0 ] && { echo ""; return; }
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1}
    END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# calc EXPR: floating-point arithmetic, printed with up to 6 decimals.
calc() { awk "BEGIN { printf \"%.6f\n\", $* }"; }
fmt() { awk -v v="$1" -v d="${2:-1}" 'BEGIN { if (v == "") print "n/a"; else printf "%.*f\n", d, v }'; }
ratio() { # ratio A B: A/B, empty when either is missing or B is 0
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print ""; else printf "%.3f\n", a / b }'
}
mark() { # mark VALUE OP LIMIT: PASS/FAIL/n/a
  awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN {
    if (v == "" || v == "n/a" || l == "" || l == "n/a") { print "n/a"; exit }
    ok = (op == ">=") ? (v >= l) : (op == "<=") ? (v <= l) : (op == "<") ? (v < l) : (op == "==") ? (v == l) : 0
    print ok ? "PASS" : "FAIL" }'
}

# per_mib BYTES_PER_SECOND: MiB/s, empty when there is no figure.
per_mib() { [ -n "$1" ] && calc "$1 / $MIB"; }
# cpu_ns PID...: the time the processes have run on a CPU, in nanoseconds:
# the first field of /proc/PID/task/*/schedstat, summed over their threads.
# It is exact, where utime + stime are counted in 10 ms ticks (one or two
# per cent of a one-second transfer) and charge each whole tick to whatever
# runs when it falls. Only live threads count: the node's and nginx's
# threads all live as long as their process.
cpu_ns() {
  local pid task run rest total=0
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*/schedstat; do
      read -r run rest <"$task" || continue
      total=$((total + run))
    done
  done
  echo "$total"
}

# children_cpu: the CPU seconds (user + system) of the finished children of
# the calling shell or subshell, from the shell's own `times`. A command
# substitution starts at zero, so inside one it is what its commands used.
# (`times` writes to a file: on the left of a pipe it would run in a new
# subshell, whose children have used nothing.)
children_cpu() {
  times >"$WORK/times"
  awk 'NR == 2 {
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
    printf "%.3f\n", t }' "$WORK/times"
}

free_port() {
  python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_http URL: waits (at most 10 s) until the URL answers.
wait_http() {
  for _ in $(seq 1 50); do
    curl -s -o /dev/null --max-time 1 "$1" && return 0
    sleep 0.2
  done
  return 1
}

# run_nginx DIR WORKER_CONNECTIONS LOG_LEVEL: starts nginx in the foreground
# with its prefix in DIR (a worker per usable core, no access log, keep-alive not limited by
# count, temporary files under DIR) and the http-level directives and server
# blocks read from standard input; sets STARTED_PID (the master, also in PIDS).
# The caller waits until it answers. The node runs an event loop per core of
# its CPU affinity mask, which nproc counts too: under taskset both servers
# get as many.
run_nginx() {
  local dir=$1 user=""
  [ "$(id -u)" -eq 0 ] && user="user $(id -un) $(id -gn);"
  mkdir -p "$dir/logs" "$dir/tmp"
  {
    cat <<EOF
$user
worker_processes $(nproc);
worker_rlimit_nofile $(ulimit -n);
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log $3;
events { worker_connections $2; }
http {
    access_log off;
    default_type application/octet-stream;
    # The node limits neither, so nginx is not made to reconnect either.
    keepalive_requests 1000000;
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
EOF
    cat
    echo "}"
  } >"$dir/nginx.conf"
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log" &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
  note "nginx -p $dir -c $dir/nginx.conf -e $dir/logs/error.log   # conf printed below"
}

# prepare TOOL...: installs the benchmark peers if missing and checks that the
# named tools are there; builds the release node (bench preset) unless NODE
# names a binary; raises the open-files limit that everything started later
# inherits, since thousands of connections need as many descriptors on each side.
# make_certificate KIND: a self-signed certificate for localhost in
# $WORK/KIND.pem and its key in $WORK/KIND.key; KIND is ec (P-256) or rsa
# (2048 bits).
make_certificate() {
  local key
  if [ "$1" = ec ]; then key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256); else key=(-newkey rsa:2048); fi
  openssl req -x509 "${key[@]}" -nodes -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost \
    -keyout "$WORK/$1.key" -out "$WORK/$1.pem" 2>/dev/null || { echo "openssl req failed" >&2; exit 1; }
}

# prepare_handshaker: builds bench/tls_handshakes (bench preset) into
# HANDSHAKER, unless HANDSHAKER names one already.
prepare_handshaker() {
  [ -n "${HANDSHAKER:-}" ] && return
  say "building the handshake client (bench preset)"
  (cd "$ROOT" && cmake --preset bench >/dev/null && cmake --build --preset bench --target tls_handshakes -j2) >&2 ||
    { echo "build failed" >&2; exit 1; }
  HANDSHAKER="$ROOT/build/bench/bench/tls_handshakes"
}

prepare() {
  say "installing peers ($*) if missing"
  "$ROOT/scripts/install-deps.sh" bench || { echo "install-deps.sh failed" >&2; exit 1; }
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
  done
  if [ -z "${NODE:-}" ]; then
    say "building the release node (bench preset)"
    (cd "$ROOT" && cmake --preset bench >/dev/null && cmake --build --preset bench --target vorn-node -j2) >&2 ||
      { echo "build failed" >&2; exit 1; }
    NODE="$ROOT/build/bench/src/main/vorn-node"
    note "cmake --preset bench && cmake --build --preset bench --target vorn-node -j2"
  fi
  [ -x "$NODE" ] || { echo "no node binary at $NODE" >&2; exit 1; }
  local hard
  hard=$(ulimit -Hn)
  if [ "$hard" = unlimited ] || [ "$hard" -ge 65536 ]; then
    ulimit -n 65536
  else
    ulimit -n "$hard"
  fi
}
