#!/usr/bin/env bash
# shellcheck disable=SC2317  # cleanup and its helpers run from the EXIT trap
# Loopback benchmark of the node's HTTPS against nginx serving the same
# certificates over TLS 1.3, in one run (bench/run.sh runs it as its last part).
#
#   bench/https.sh                         installs the peers, builds the release node, measures
#   REPS=3 bench/https.sh                  a quicker, rougher run
#   NODE=/path/to/vorn-node bench/https.sh measure a binary built elsewhere (skips the build)
#
# Rows: a 1 GiB download and a 1 GiB upload with curl (MiB/s and server CPU
# seconds per GiB, from the run time of every thread in /proc/PID/task/*/schedstat
# before and after, nginx counted over its master and worker), full handshakes per second with an
# ECDSA P-256 and an RSA 2048 certificate and the server CPU microseconds per
# handshake (bench/tls_handshakes: TLS 1.3, a new connection and session each,
# from HANDSHAKE_THREADS threads at once, the same client against both), and small requests over WRK_CONNS kept-alive
# connections (wrk: requests per second and server CPU microseconds per request), and 4 MiB
# downloads over CONC_CONNS kept-alive connections at once, as a browser's speed test opens
# several (wrk: MiB/s and server CPU seconds per GiB). Every figure is taken REPS times, node and nginx
# alternating, and the median is quoted. Everything is on 127.0.0.1; every
# process started here is stopped by its PID.
set -uo pipefail

REPS=${REPS:-5}
HANDSHAKE_SECONDS=${HANDSHAKE_SECONDS:-5}
# Two client threads per core keep every server loop or worker busy: one
# client alone waits for each answer, and the server then idles in between.
HANDSHAKE_THREADS=${HANDSHAKE_THREADS:-$((2 * $(nproc)))}
WRK_DURATION=${WRK_DURATION:-5s}
WRK_CONNS=${WRK_CONNS:-64}
WRK_THREADS=${WRK_THREADS:-2}
CONC_CONNS=${CONC_CONNS:-16}
# The transfers offer the TLS 1.3 cipher suites in a browser's order (Chrome's
# and Firefox's: AES-128-GCM first); both servers follow the client's order.
TLS13_CIPHERS=${TLS13_CIPHERS:-TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384}

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
SCRIPT_START=$(date +%s)

BENCH_NAME=https
# shellcheck source=bench/common.sh
. "$HERE/common.sh"

prepare nginx curl openssl python3 wrk

SHM=$(mktemp -d /dev/shm/vorn-https.XXXXXX)
chmod 755 "$WORK" "$SHM"
fallocate -l $GIB "$SHM/zero-1g" 2>/dev/null || head -c $GIB /dev/zero >"$SHM/zero-1g"
fallocate -l $((4 * MIB)) "$SHM/zero-4m" 2>/dev/null || head -c $((4 * MIB)) /dev/zero >"$SHM/zero-4m"
echo ok >"$SHM/small"

say "making an ECDSA P-256 and an RSA 2048 certificate for localhost"
make_certificate ec
make_certificate rsa

EC_PORT=$(free_port)
RSA_PORT=$(free_port)
NGX_EC_PORT=$(free_port)
NGX_RSA_PORT=$(free_port)

# start_node PORT KIND: a node serving HTTPS with the certificate KIND; sets STARTED_PID.
start_node() {
  (cd "$WORK" && exec env PORT="$1" INTERFACE=127.0.0.1 SSL=true HOST=localhost \
    TLS_CERT_FILE="$WORK/$2.pem" TLS_KEY_FILE="$WORK/$2.key" CUSTOM_ENDPOINT=/tiny CUSTOM_CONTENT=ok \
    "$NODE" 2>"$WORK/node-$2.log") &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
  note "PORT=$1 INTERFACE=127.0.0.1 SSL=true HOST=localhost TLS_CERT_FILE=$WORK/$2.pem TLS_KEY_FILE=$WORK/$2.key CUSTOM_ENDPOINT=/tiny CUSTOM_CONTENT=ok $NODE"
  wait_https "https://127.0.0.1:$1/download?ckSize=1" || { cat "$WORK/node-$2.log" >&2; return 1; }
}
wait_https() {
  for _ in $(seq 1 50); do
    curl -sk -o /dev/null --max-time 1 "$1" && return 0
    sleep 0.2
  done
  return 1
}

say "starting the nodes (ECDSA on $EC_PORT, RSA on $RSA_PORT)"
start_node "$EC_PORT" ec || { echo "the node did not start" >&2; exit 1; }
NODE_EC=$STARTED_PID
start_node "$RSA_PORT" rsa || { echo "the node did not start" >&2; exit 1; }
NODE_RSA=$STARTED_PID

run_nginx "$WORK/nginx" 4096 warn <<EOF
    ssl_protocols TLSv1.3;
    # An upload is answered at once and its body read and thrown away.
    client_max_body_size 0;
    server {
        listen 127.0.0.1:$NGX_EC_PORT ssl;
        ssl_certificate $WORK/ec.pem;
        ssl_certificate_key $WORK/ec.key;
        root $SHM;
        location = /upload { return 200 ""; }
        location = /tiny { default_type text/plain; return 200 "ok"; }
    }
    server {
        listen 127.0.0.1:$NGX_RSA_PORT ssl;
        ssl_certificate $WORK/rsa.pem;
        ssl_certificate_key $WORK/rsa.key;
        root $SHM;
    }
EOF
NGINX_PID=$STARTED_PID
wait_https "https://127.0.0.1:$NGX_EC_PORT/small" ||
  { cat "$WORK/nginx/logs/error.log" >&2; echo "nginx did not start" >&2; exit 1; }
# The master and its workers, by parent PID.
nginx_pids() { echo "$NGINX_PID" "$(ps -o pid= --ppid "$NGINX_PID" | tr '\n' ' ')"; }

# transfer KIND URL PIDS...: runs curl (download when KIND is get, 1 GiB upload
# when put) and prints "<bytes/s> <CPU s of PIDS per GiB>".
transfer() {
  local kind=$1 url=$2 cmd out code size speed t0 t1
  shift 2
  if [ "$kind" = get ]; then
    cmd=(curl -sk --tlsv1.3 --tls13-ciphers "$TLS13_CIPHERS" -o /dev/null --max-time 120 -w '%{http_code} %{size_download} %{speed_download}' "$url")
  else
    cmd=(curl -sk --tlsv1.3 --tls13-ciphers "$TLS13_CIPHERS" -o /dev/null --max-time 120 -w '%{http_code} %{size_upload} %{speed_upload}' -T "$SHM/zero-1g" "$url")
  fi
  note "$(quote "${cmd[@]}")"
  t0=$(cpu_ns "$@")
  out=$("${cmd[@]}") || { fail "$kind $url: curl exit $?"; return 1; }
  t1=$(cpu_ns "$@")
  read -r code size speed <<<"$out"
  if [ "$code" != 200 ] || [ "$size" != $GIB ]; then
    fail "$kind $url: status $code, $size of $GIB bytes"
    return 1
  fi
  echo "$speed $(calc "($t1 - $t0) / $NS_PER_S")"
}

# The handshakes offer the key exchange groups in a browser's order (X25519
# first). The machine's own OpenSSL configuration may put another first: one
# with P-384 first made every handshake cost both servers about 2.5 ms more,
# and the row measured that curve's arithmetic. The servers keep the
# machine's configuration.
HANDSHAKE_GROUPS=${HANDSHAKE_GROUPS:-X25519:P-256:P-384}
prepare_handshaker

# handshakes PORT PIDS...: full TLS 1.3 handshakes, a new connection and
# session each; prints "<handshakes/s> <CPU microseconds of PIDS per handshake>".
handshakes() {
  local port=$1 cmd out t0 t1 n r failures
  shift
  cmd=(timeout $((HANDSHAKE_SECONDS + 20)) "$HANDSHAKER" --connect "127.0.0.1:$port"
    --servername localhost --tls1_3 --groups "$HANDSHAKE_GROUPS" --threads "$HANDSHAKE_THREADS"
    --seconds "$HANDSHAKE_SECONDS")
  note "$(quote "${cmd[@]}")"
  t0=$(cpu_ns "$@")
  out=$("${cmd[@]}" 2>&1) || { fail "tls_handshakes $port: exit $?"; return 1; }
  t1=$(cpu_ns "$@")
  # "handshakes=N failures=F seconds=S per_second=R tls1_2=A tls1_3=B"
  n=$(grep -oE 'handshakes=[0-9]+' <<<"$out" | cut -d= -f2)
  r=$(grep -oE 'per_second=[0-9.]+' <<<"$out" | cut -d= -f2)
  failures=$(grep -oE 'failures=[0-9]+' <<<"$out" | cut -d= -f2)
  if [ -z "$n" ] || [ -z "$r" ] || [ "$n" -eq 0 ]; then
    fail "tls_handshakes $port: unreadable output: $(head -c 200 <<<"$out")"
    return 1
  fi
  [ "${failures:-0}" -eq 0 ] || fail "tls_handshakes $port: $failures failed handshakes"
  echo "$r $(calc "($t1 - $t0) / 1000 / $n")"
}

# wrk_run CONNS URL PIDS...: wrk over CONNS kept-alive connections; leaves its
# output in WRK_OUT and the CPU nanoseconds that PIDS spent meanwhile in WRK_CPU.
wrk_run() {
  local conns=$1 url=$2 cmd t0 t1
  shift 2
  cmd=(timeout 60 wrk -t"$WRK_THREADS" -c"$conns" -d"$WRK_DURATION" --timeout 10s "$url")
  note "$(quote "${cmd[@]}")"
  t0=$(cpu_ns "$@")
  WRK_OUT=$("${cmd[@]}" 2>&1) || { fail "wrk $url: exit $?"; return 1; }
  t1=$(cpu_ns "$@")
  WRK_CPU=$((t1 - t0))
  if grep -qE 'Socket errors|Non-2xx' <<<"$WRK_OUT"; then
    fail "wrk $url: $(grep -E 'Socket errors|Non-2xx' <<<"$WRK_OUT" | head -1)"
    return 1
  fi
}

# small URL PIDS...: wrk over WRK_CONNS kept-alive connections; prints
# "<requests/s> <CPU microseconds of PIDS per request>".
small() {
  local url=$1
  shift
  wrk_run "$WRK_CONNS" "$url" "$@" || return 1
  awk -v cpu="$WRK_CPU" '
    /^Requests\/sec:/ { rps = $2 }
    / requests in / { n = $1 }
    END { if (rps == "" || n + 0 == 0) exit 1; printf "%s %.3f\n", rps, cpu / 1000 / n }' <<<"$WRK_OUT" ||
    { fail "wrk $url: unreadable output"; return 1; }
}

# concurrent URL PIDS...: wrk fetching 4 MiB bodies over CONC_CONNS kept-alive
# connections; prints "<bytes/s> <CPU s of PIDS per GiB>". wrk offers OpenSSL's
# default order of cipher suites (AES-256-GCM first) to both servers alike.
concurrent() {
  local url=$1
  shift
  wrk_run "$CONC_CONNS" "$url" "$@" || return 1
  # "N requests in 5.00s, ..." gives the count and the time; every body is 4 MiB.
  awk -v cpu="$WRK_CPU" -v body=$((4 * MIB)) -v gib=$GIB '
    / requests in / { n = $1; s = $4; sub(/s,$/, "", s) }
    END { if (n + 0 == 0 || s + 0 == 0) exit 1; printf "%.0f %.4f\n", n * body / s, cpu / 1e9 / (n * body / gib) }' <<<"$WRK_OUT" ||
    { fail "wrk $url: unreadable output"; return 1; }
}

say "1 GiB downloads and uploads over TLS 1.3 (ECDSA), handshakes per second (ECDSA, RSA 2048), small requests, $CONC_CONNS concurrent 4 MiB downloads; $REPS rounds"
curl -sk -o /dev/null "https://127.0.0.1:$EC_PORT/download?ckSize=64"
declare -A V
for rep in $(seq 1 "$REPS"); do
  line="   rep $rep:"
  for side in node nginx; do
    if [ $side = node ]; then
      get_url="https://127.0.0.1:$EC_PORT/download?ckSize=1024"
      conc_url="https://127.0.0.1:$EC_PORT/download?ckSize=4"
      put_url="https://127.0.0.1:$EC_PORT/upload"
      pids=("$NODE_EC")
      rsa_pids=("$NODE_RSA")
      ec_port=$EC_PORT
      rsa_port=$RSA_PORT
    else
      get_url="https://127.0.0.1:$NGX_EC_PORT/zero-1g"
      conc_url="https://127.0.0.1:$NGX_EC_PORT/zero-4m"
      put_url="https://127.0.0.1:$NGX_EC_PORT/upload"
      read -r -a pids <<<"$(nginx_pids)"
      rsa_pids=("${pids[@]}")
      ec_port=$NGX_EC_PORT
      rsa_port=$NGX_RSA_PORT
    fi
    if out=$(transfer get "$get_url" "${pids[@]}"); then
      read -r s c <<<"$out"
      V[$side.get]+="$s "
      V[$side.getcpu]+="$c "
      line+=" $side get $(fmt "$(per_mib "$s")") MiB/s $(fmt "$c" 2) s,"
    fi
    if out=$(transfer put "$put_url" "${pids[@]}"); then
      read -r s c <<<"$out"
      V[$side.put]+="$s "
      V[$side.putcpu]+="$c "
      line+=" put $(fmt "$(per_mib "$s")") MiB/s $(fmt "$c" 2) s,"
    fi
    if out=$(handshakes "$ec_port" "${pids[@]}"); then
      read -r h c <<<"$out"
      V[$side.hsec]+="$h "
      V[$side.hseccpu]+="$c "
      line+=" ECDSA $(fmt "$h" 0)/s $(fmt "$c" 1) us,"
    fi
    if out=$(handshakes "$rsa_port" "${rsa_pids[@]}"); then
      read -r h c <<<"$out"
      V[$side.hsrsa]+="$h "
      V[$side.hsrsacpu]+="$c "
      line+=" RSA $(fmt "$h" 0)/s $(fmt "$c" 1) us,"
    fi
    if out=$(small "https://127.0.0.1:$ec_port/tiny" "${pids[@]}"); then
      read -r r c <<<"$out"
      V[$side.rps]+="$r "
      V[$side.rpscpu]+="$c "
      line+=" small $(fmt "$r" 0)/s $(fmt "$c" 2) us,"
    fi
    if out=$(concurrent "$conc_url" "${pids[@]}"); then
      read -r s c <<<"$out"
      V[$side.conc]+="$s "
      V[$side.conccpu]+="$c "
      line+=" $CONC_CONNS x 4 MiB $(fmt "$(per_mib "$s")") MiB/s $(fmt "$c" 2) s;"
    fi
  done
  say "$line load $(cut -d' ' -f1 /proc/loadavg)"
done

# shellcheck disable=SC2086  # the values are blank-separated numbers
m() { median ${V[$1]:-}; }
row() { # row LABEL KEY OP TARGET [SCALE]: node, nginx, node/nginx, target, mark
  local node nginx r
  node=$(m "node.$2")
  nginx=$(m "nginx.$2")
  if [ -n "${5:-}" ]; then node=$(per_mib "$node"); nginx=$(per_mib "$nginx"); fi
  r=$(ratio "$node" "$nginx")
  printf '| %s | %s | %s | %s | %s %s | %s |\n' "$1" "$(fmt "$node" 2)" "$(fmt "$nginx" 2)" "$(fmt "$r" 3)" "$3" "$4" "$(mark "$r" "$3" "$4")"
}

info_row() { # info_row LABEL KEY [SCALE]: as row, without a target
  local node nginx
  node=$(m "node.$2")
  nginx=$(m "nginx.$2")
  if [ -n "${3:-}" ]; then node=$(per_mib "$node"); nginx=$(per_mib "$nginx"); fi
  printf '| %s | %s | %s | %s | (info) | |\n' "$1" "$(fmt "$node" 2)" "$(fmt "$nginx" 2)" "$(fmt "$(ratio "$node" "$nginx")" 3)"
}

cat <<EOF

## HTTPS: VORN node vs nginx on 127.0.0.1, TLS 1.3 ($(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end)

Medians of $REPS rounds (node and nginx alternating). Same certificates for both; curl, bench/tls_handshakes ($HANDSHAKE_THREADS threads) and wrk as clients on the same machine; the handshakes offer the groups $HANDSHAKE_GROUPS.

| Figure | Node | nginx | Node/nginx | Target | Mark |
|---|---|---|---|---|---|
$(row "1 GiB download, ECDSA (MiB/s)" get ">=" 1.0 mib)
$(row "Server CPU s per GiB downloaded" getcpu "<=" 0.55)
$(row "1 GiB upload, ECDSA (MiB/s)" put ">=" 1.0 mib)
$(row "Server CPU s per GiB uploaded" putcpu "<=" 0.55)
$(row "Full handshakes per second, ECDSA P-256" hsec ">=" 1.0)
$(row "Server CPU microseconds per handshake, ECDSA" hseccpu "<=" 1.0)
$(row "Full handshakes per second, RSA 2048" hsrsa ">=" 1.0)
$(row "Server CPU microseconds per handshake, RSA" hsrsacpu "<=" 1.0)
$(row "Small requests per second, $WRK_CONNS kept-alive connections" rps ">=" 1.0)
$(row "Server CPU microseconds per small request" rpscpu "<=" 1.0)
$(info_row "$CONC_CONNS connections at once, 4 MiB downloads (MiB/s)" conc mib)
$(info_row "Server CPU s per GiB downloaded, $CONC_CONNS connections" conccpu)

### Commands

EOF
sed 's/^/    /' "$WORK/commands"
printf '\nnginx configuration:\n\n'
sed 's/^/    /' "$WORK/nginx/nginx.conf"
for kind in ec rsa; do
  if grep -qv -e 'Loading environment' -e 'No .env file' -e 'started\. Debug' "$WORK/node-$kind.log"; then
    printf '\nNode log (%s, beyond start-up):\n\n' "$kind"
    grep -v -e 'Loading environment' -e 'No .env file' -e 'started\. Debug' "$WORK/node-$kind.log" | head -10 | sed 's/^/    /'
  fi
done
# shellcheck disable=SC2119  # finish has an optional argument of its own
finish
