#!/usr/bin/env bash
# The automatic certificate mode against a local Pebble (validation sleep off), on loopback:
#   1. issuance time: the first TLS handshake of a fresh node (empty working directory) that
#      has to obtain its certificate; ROUNDS rounds, median;
#   2. downloads during issuances: the throughput of WRK_CONNS concurrent downloads
#      (wrk -t2 -cWRK_CONNS on /download?ckSize=4, over TLS with the cached ECDSA certificate)
#      alone, then while the node obtains certificate after certificate for its RSA entry, on
#      the same node, REPS pairs; the ratio loaded/alone must be at least 0.95;
#   3. full TLS 1.3 handshakes per second (a new connection and a new session each, no
#      tickets, no resumption; bench/tls_handshakes with HS_THREADS threads for HS_SECONDS)
#      on the cached ECDSA certificate in the automatic mode, beside the certificate-file mode
#      serving the same certificate and key; REPS rounds each, the order alternating.
#
#   bench/autocert_issuance.sh                    # builds build/bench-pebble and measures
#   NODE=build/asan/src/main/vorn-node ROUNDS=5 bench/autocert_issuance.sh
#   DOWNLOADS=no ROUNDS=1 REPS=5 bench/autocert_issuance.sh   # mainly the handshake rates
#
# The node must be built with VORN_ACME_DIRECTORY_URL=https://127.0.0.1:14000/dir (the asan and
# tsan presets do; without NODE the script configures build/bench-pebble, the bench preset with
# that URL); its VORN_ACME_CA_FILE is read from the build's CMake cache and Pebble's HTTPS
# certificate is written there. HOST admits one name, so the issuances of part 2 are renewals:
# Pebble issues certificates valid for ISSUE_LIFETIME seconds, which the node renews one after
# another (each an order, a TLS-ALPN-01 validation of three handshakes to the node, a finalize
# and a download; the key of the entry is kept, so no key is generated). Every process started
# here is stopped by its PID on exit.
set -uo pipefail

ROUNDS=${ROUNDS:-10}
REPS=${REPS:-3}
WRK_CONNS=${WRK_CONNS:-64}
WRK_SECONDS=${WRK_SECONDS:-60}
ISSUE_LIFETIME=${ISSUE_LIFETIME:-4}
MIN_ISSUANCES=${MIN_ISSUANCES:-20}
HS_THREADS=${HS_THREADS:-2}
HS_SECONDS=${HS_SECONDS:-5}
DOWNLOADS=${DOWNLOADS:-yes} # no: part 2 left out (part 1 still runs, part 3 serves its entry)
NAME=node.test

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
SCRIPT_START=$(date +%s)
BENCH_NAME=autocert-bench
# shellcheck source=bench/common.sh
. "$HERE/common.sh"
die() { say "FAILED: $*"; exit 1; }

command -v wrk >/dev/null || die "wrk is not installed (scripts/install-deps.sh bench)"
command -v pebble >/dev/null || die "pebble is not installed (scripts/install-deps.sh test)"
# The handshake client always comes from build/bench-pebble (the bench preset, optimised);
# the node too unless NODE names one.
targets=(tls_handshakes)
[ -z "${NODE:-}" ] && targets+=(vorn-node)
say "building ${targets[*]} (build/bench-pebble)"
configure=(cmake --preset bench -B build/bench-pebble
  -DVORN_ACME_DIRECTORY_URL=https://127.0.0.1:14000/dir
  "-DVORN_ACME_CA_FILE=$ROOT/build/bench-pebble/pebble-listener-ca.pem")
(cd "$ROOT" && "${configure[@]}" >/dev/null && cmake --build build/bench-pebble -j2 --target "${targets[@]}" >&2) ||
  die "build"
note "$(quote "${configure[@]}") && cmake --build build/bench-pebble -j2 --target ${targets[*]}"
HS_TOOL=$ROOT/build/bench-pebble/bench/tls_handshakes
NODE=${NODE:-$ROOT/build/bench-pebble/src/main/vorn-node}
NODE=$(cd "$(dirname "$NODE")" && pwd)/$(basename "$NODE")
build_dir=$(dirname "$(dirname "$(dirname "$NODE")")")
ca_file=$(sed -n 's/^VORN_ACME_CA_FILE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
url=$(sed -n 's/^VORN_ACME_DIRECTORY_URL:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
[ "$url" = "https://127.0.0.1:14000/dir" ] || die "node not built for Pebble on 14000: $url"
[ -n "$ca_file" ] || die "no VORN_ACME_CA_FILE in $build_dir"
(exec 3<>/dev/tcp/127.0.0.1/14000) 2>/dev/null && die "port 14000 is taken"

wait_port() { # port
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
stop() { # pid: stops one process started here and reaps it
  ours "$1" && kill -TERM "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  forget "$1"
}

PORT=$(free_port)
DNS_PORT=$(free_port)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout "$WORK/pebble-key.pem" -out "$ca_file" 2>/dev/null
pebble-challtestsrv -http01 "" -https01 "" -tlsalpn01 "" -dns01 "127.0.0.1:$DNS_PORT" \
  -management "127.0.0.1:$(free_port)" -defaultIPv4 127.0.0.1 -defaultIPv6 "" >"$WORK/dns.log" 2>&1 &
PIDS+=($!)
PEBBLE_PID=""
# start_pebble LIFETIME: Pebble on 14000, issuing certificates valid LIFETIME seconds (0: its
# default of about five years), validating on the node's port.
start_pebble() {
  [ -n "$PEBBLE_PID" ] && stop "$PEBBLE_PID"
  local validity=""
  [ "$1" -gt 0 ] && validity=",\"certificateValidityPeriod\":$1"
  cat >"$WORK/pebble.json" <<JSON
{"pebble":{"listenAddress":"127.0.0.1:14000","managementListenAddress":"127.0.0.1:$(free_port)",
"certificate":"$ca_file","privateKey":"$WORK/pebble-key.pem","httpPort":$(free_port),"tlsPort":$PORT$validity}}
JSON
  : >"$WORK/pebble.log"
  PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 PEBBLE_AUTHZREUSE=0 pebble -config "$WORK/pebble.json" \
    -dnsserver "127.0.0.1:$DNS_PORT" >"$WORK/pebble.log" 2>&1 &
  PEBBLE_PID=$!
  PIDS+=("$PEBBLE_PID")
  wait_port 14000 || die "Pebble did not start: $(cat "$WORK/pebble.log")"
}
note "PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 PEBBLE_AUTHZREUSE=0 pebble -config pebble.json -dnsserver 127.0.0.1:DNS_PORT (tlsPort: the node's port)"
finalizations() { grep -c '/finalize-order/' "$WORK/pebble.log"; }

NODE_PID=""
# start_node DIR [VAR=VALUE...]: the node in DIR (its "certs" there) on PORT.
start_node() {
  local dir=$1
  shift
  (cd "$dir" && exec env -i INTERFACE=127.0.0.1 PORT="$PORT" "$@" "$NODE" 2>>node.log) &
  NODE_PID=$!
  PIDS+=("$NODE_PID")
  wait_port "$PORT" || die "the node did not start: $(cat "$dir/node.log")"
}
auto_env=(SSL=true "HOST=$NAME")

# handshake [openssl s_client options...]: one handshake for NAME; true when a certificate came.
handshake() {
  echo | timeout 120 openssl s_client -connect "127.0.0.1:$PORT" -servername "$NAME" "$@" 2>&1 |
    grep -q "BEGIN CERTIFICATE"
}
ecdsa_client=(-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256)

say "uptime: $(uptime)"

# 1. Issuance time.
start_pebble 0
times=()
for round in $(seq "$ROUNDS"); do
  dir="$WORK/issue$round"
  mkdir -p "$dir"
  start_node "$dir" "${auto_env[@]}"
  start=$(date +%s.%N)
  handshake "${ecdsa_client[@]}" || die "round $round: no certificate: $(cat "$dir/node.log")"
  end=$(date +%s.%N)
  stop "$NODE_PID"
  times+=("$(calc "$end - $start")")
  say "issuance $round: $(fmt "${times[-1]}" 3) s"
done
note "echo | openssl s_client -connect 127.0.0.1:PORT -servername $NAME $(quote "${ecdsa_client[@]}")   # against a fresh node (SSL=true HOST=$NAME)"
issue_median=$(median "${times[@]}")
# The ECDSA entry the later parts serve from the cache (valid for years).
cached="$WORK/issue1/certs"

if [ "$DOWNLOADS" != no ]; then
  # 2. Downloads alone and during issuances, on one node per pair.
  cat >"$WORK/resolve.lua" <<'LUA'
-- NAME resolves to 127.0.0.1 for wrk alone: the TLS server name stays NAME.
function wrk.resolve(host, service)
  wrk.addrs = wrk.lookup("127.0.0.1", service)
end
LUA
  wrk_cmd=(wrk -t2 "-c$WRK_CONNS" "-d${WRK_SECONDS}s" -s "$WORK/resolve.lua"
    "https://$NAME:$PORT/download?ckSize=4")
  note "$(quote "${wrk_cmd[@]}")   # resolve.lua: wrk.addrs = wrk.lookup(\"127.0.0.1\", service)"
  wrk_mibps() {
    "${wrk_cmd[@]}" | awk '/^Transfer\/sec:/ {v=$2; u=substr(v, length(v)-1); n=substr(v, 1, length(v)-2);
      if (u=="GB") n*=1024; else if (u=="KB") n/=1024; else if (u!="MB") n/=1048576; print n}'
  }
  start_pebble "$ISSUE_LIFETIME"
  alone=()
  loaded=()
  ratios=()
  counts=()
  # One node per measurement; the order of the two alternates from pair to pair, so that a
  # change in the machine's load (other work on it) does not always favour the same side.
  # download_run alone|loaded DIR: sets RUN_RATE (MiB/s) and RUN_ISSUED (issuances during it).
  download_run() {
    local dir=$2 before
    mkdir -p "$dir/certs"
    cp "$cached/$NAME" "$cached/acme_account+key" "$dir/certs/"
    chmod 700 "$dir/certs"
    start_node "$dir" "${auto_env[@]}"
    handshake "${ecdsa_client[@]}" || die "no cached certificate"
    before=$(finalizations)
    # A TLS 1.3-only client asks for the RSA entry: its issuance, then its renewals, follow.
    if [ "$1" = loaded ]; then handshake -tls1_3 || die "no RSA certificate: $(cat "$dir/node.log")"; fi
    RUN_RATE=$(wrk_mibps)
    RUN_ISSUED=$(($(finalizations) - before))
    stop "$NODE_PID"
  }
  for rep in $(seq "$REPS"); do
    order=(alone loaded)
    [ $((rep % 2)) -eq 0 ] && order=(loaded alone)
    for mode in "${order[@]}"; do
      download_run "$mode" "$WORK/download-$mode$rep"
      if [ "$mode" = alone ]; then a=$RUN_RATE; else l=$RUN_RATE; issued=$RUN_ISSUED; fi
    done
    alone+=("$a")
    loaded+=("$l")
    counts+=("$issued")
    ratios+=("$(ratio "$l" "$a")")
    say "pair $rep: alone $(fmt "$a") MiB/s, during $issued issuances $(fmt "$l") MiB/s, ratio ${ratios[-1]}"
    [ "$issued" -ge "$MIN_ISSUANCES" ] || fail "pair $rep: only $issued issuances during the downloads (want $MIN_ISSUANCES)"
  done
fi

# 3. Full handshakes per second, automatic mode beside certificate-file mode. The client offers
# TLS 1.2 and 1.3 with OpenSSL's default cipher suites (the ECDHE-ECDSA ones among them, which
# the automatic mode needs to see to pick its ECDSA entry; a TLS 1.3-only hello gets the RSA
# entry) and ECDSA P-256 signatures only, so an RSA certificate would fail the run rather than
# be measured; every handshake must negotiate TLS 1.3.
hs_args=(--servername "$NAME" --sigalgs ecdsa_secp256r1_sha256 --threads "$HS_THREADS"
  --seconds "$HS_SECONDS")
note "build/bench-pebble/bench/tls_handshakes --connect 127.0.0.1:PORT $(quote "${hs_args[@]}")"
# handshake_rate MODE DIR: handshakes per second; a run with failures or TLS 1.2 handshakes is
# recorded as failed.
handshake_rate() {
  local line
  line=$("$HS_TOOL" --connect "127.0.0.1:$PORT" "${hs_args[@]}" 2>>"$2/client.log")
  case $line in
    *" failures=0 "*" tls1_2=0 "*) ;;
    *) fail "$1: handshake failures: $line $(cat "$2/client.log")" ;;
  esac
  sed -n 's/.*per_second=\([0-9.]*\).*/\1/p' <<<"$line"
}
files="$WORK/files"
mkdir -p "$files"
awk '/BEGIN .*PRIVATE KEY/ {k=1} k {print > "'"$files/key.pem"'"} /END .*PRIVATE KEY/ {k=0; c=1; next}
     c {print > "'"$files/chain.pem"'"}' "$cached/$NAME"
start_pebble 0
auto_rates=()
file_rates=()
hs_ratios=()
for rep in $(seq "$REPS"); do
  order=(auto file)
  [ $((rep % 2)) -eq 0 ] && order=(file auto)
  for mode in "${order[@]}"; do
    dir="$WORK/hs-$mode$rep"
    mkdir -p "$dir"
    if [ "$mode" = auto ]; then
      mkdir -p "$dir/certs"
      cp "$cached/$NAME" "$cached/acme_account+key" "$dir/certs/"
      start_node "$dir" "${auto_env[@]}"
    else
      start_node "$dir" SSL=true "HOST=$NAME" TLS_CERT_FILE="$files/chain.pem" TLS_KEY_FILE="$files/key.pem"
    fi
    handshake "${ecdsa_client[@]}" || die "$mode: no certificate: $(cat "$dir/node.log")"
    r=$(handshake_rate "$mode $rep" "$dir")
    stop "$NODE_PID"
    if [ "$mode" = auto ]; then auto_rates+=("$r"); else file_rates+=("$r"); fi
    say "handshakes $mode $rep: $(fmt "$r") /s"
  done
  # The two runs of a round are next to each other in time: their ratio is less at the mercy
  # of other work on the machine than the ratio of the two medians.
  hs_ratios+=("$(ratio "${auto_rates[-1]}" "${file_rates[-1]}")")
done
say "uptime: $(uptime)"

alone_m=$(median "${alone[@]}")
loaded_m=$(median "${loaded[@]}")
ratio_m=$(median "${ratios[@]}")
auto_m=$(median "${auto_rates[@]}")
file_m=$(median "${file_rates[@]}")
echo
echo "| figure | value |"
echo "|---|---|"
echo "| issuance time, first handshake of a fresh node (median of $ROUNDS) | $(fmt "$issue_median" 3) s |"
echo "| $WRK_CONNS downloads alone (median of $REPS, ${WRK_SECONDS} s each) | $(fmt "$alone_m") MiB/s |"
echo "| $WRK_CONNS downloads during issuances one after another (median; issuances per run: ${counts[*]}) | $(fmt "$loaded_m") MiB/s |"
echo "| ratio during/alone (median of per-pair ratios: ${ratios[*]}) | $ratio_m ($(mark "$ratio_m" ">=" 0.95) >= 0.95) |"
echo "| full TLS 1.3 handshakes/s, automatic mode, cached ECDSA (tls_handshakes, $HS_THREADS threads, median of $REPS) | $(fmt "$auto_m") |"
echo "| full TLS 1.3 handshakes/s, certificate-file mode, same ECDSA certificate (median of $REPS) | $(fmt "$file_m") |"
echo "| ratio automatic/file: of the medians; median of per-round ratios (${hs_ratios[*]}) | $(ratio "$auto_m" "$file_m"); $(median "${hs_ratios[@]}") |"
echo
echo "node: $NODE"
echo "commands:"
sed 's/^/  /' "$WORK/commands"
if [ -s "$WORK/failures" ]; then
  echo "failures:"
  sed 's/^/  /' "$WORK/failures"
  exit 1
fi
