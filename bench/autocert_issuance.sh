#!/usr/bin/env bash
# Measures how long the first TLS handshake of a node in the automatic certificate
# mode takes when it has to obtain its certificate: a fresh node (empty working
# directory) per round against a local Pebble with its validation sleep off.
# Prints each round and the median in seconds.
#
#   bench/autocert_issuance.sh                      # 10 rounds, the asan build's node
#   ROUNDS=5 NODE=build/tsan/src/main/vorn-node bench/autocert_issuance.sh
#
# The node must be built with VORN_ACME_DIRECTORY_URL=https://127.0.0.1:14000/dir
# (the asan and tsan presets do); its VORN_ACME_CA_FILE is read from the build's
# CMake cache and Pebble's HTTPS certificate is written there.
set -euo pipefail
cd "$(dirname "$0")/.."
NODE=${NODE:-build/asan/src/main/vorn-node}
ROUNDS=${ROUNDS:-10}
build_dir=$(dirname "$(dirname "$(dirname "$NODE")")")
ca_file=$(sed -n 's/^VORN_ACME_CA_FILE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
url=$(sed -n 's/^VORN_ACME_DIRECTORY_URL:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
[ "$url" = "https://127.0.0.1:14000/dir" ] || { echo "node not built for Pebble on 14000: $url" >&2; exit 1; }
[ -n "$ca_file" ] || { echo "no VORN_ACME_CA_FILE in $build_dir" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(free_port)
dns_port=$(free_port)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout "$tmp/key.pem" -out "$ca_file" 2>/dev/null
cat > "$tmp/pebble.json" <<JSON
{"pebble":{"listenAddress":"127.0.0.1:14000","managementListenAddress":"127.0.0.1:$(free_port)",
"certificate":"$ca_file","privateKey":"$tmp/key.pem","httpPort":$(free_port),"tlsPort":$port}}
JSON
pebble-challtestsrv -http01 "" -https01 "" -tlsalpn01 "" -dns01 "127.0.0.1:$dns_port" \
  -management "127.0.0.1:$(free_port)" -defaultIPv4 127.0.0.1 -defaultIPv6 "" >"$tmp/dns.log" 2>&1 &
pids+=($!)
PEBBLE_VA_NOSLEEP=1 pebble -config "$tmp/pebble.json" -dnsserver "127.0.0.1:$dns_port" >"$tmp/pebble.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "Listening on" "$tmp/pebble.log" && break; sleep 0.1; done

times=()
for round in $(seq "$ROUNDS"); do
  work="$tmp/node$round"
  mkdir -p "$work"
  (cd "$work" && exec env -i SSL=true HOST=node.test INTERFACE=127.0.0.1 PORT="$port" "$OLDPWD/$NODE" 2>node.log) &
  node_pid=$!
  for _ in $(seq 200); do (echo >/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break; sleep 0.05; done
  start=$(date +%s.%N)
  echo | timeout 120 openssl s_client -connect "127.0.0.1:$port" -servername node.test \
    -tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256 >"$work/client.log" 2>&1 || true
  end=$(date +%s.%N)
  kill "$node_pid"; wait "$node_pid" 2>/dev/null || true
  grep -q "BEGIN CERTIFICATE" "$work/client.log" || { echo "round $round: no certificate" >&2; cat "$work/node.log" >&2; exit 1; }
  t=$(echo "$end - $start" | bc -l)
  times+=("$t")
  printf 'round %d: %.3f s\n' "$round" "$t"
done
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "median of %d: %.3f s\n", NR, m}'
