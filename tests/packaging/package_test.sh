#!/usr/bin/env bash
# Checks the Debian package that `cmake --build --preset release --target package`
# made, without installing it and without touching systemd's state: every
# check works on the .deb file or on a copy extracted into a temporary folder.
#
#   package_test.sh CHECK PACKAGE_DIR VERSION SOURCE_DIR
#
# CHECK is one of
#   fields     name, version, architecture; Depends names exactly the packages
#              that hold the libraries the binary links
#   contents   the files shipped, their modes, the control members, and an
#              example environment file that names every configuration variable
#   serves     the shipped binary starts and serves "/download" on loopback
#   low-port   the shipped binary, run as an unprivileged user with no
#              capability but the right to bind low ports (as the unit runs
#              it), listens on a port below 1024 and serves
#   unit       systemd-analyze accepts the unit, and its exposure stays low
#   sandbox    everything the binary does while starting and serving is
#              allowed by the unit's system call filter, address families and
#              MemoryDenyWriteExecute
# Exit status: 0 passed, 1 failed, 77 skipped (with the reason on stderr).
set -euo pipefail

check=$1
package_dir=$2
version=$3
source_dir=$4

skip=77
unit_name=vorn-node.service
# Highest accepted `systemd-analyze security` exposure, in tenths: the unit
# scores 1.4 ("OK"); loosening its sandbox has to move this bound knowingly.
max_exposure=15

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# A list, one item a line, as one line.
oneline() {
  tr '\n' ' ' <<<"$1" | sed 's/ $//'
}
skip() {
  echo "SKIPPED: $*" >&2
  exit "$skip"
}

arch=$(dpkg --print-architecture)
deb=$package_dir/vorn-node_${version}_${arch}.deb
[ -f "$deb" ] || fail "no package $deb: build it with
  cmake --preset release && cmake --build --preset release --target package"

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The package's files under $work/root.
extract() {
  mkdir -p "$work/root"
  dpkg-deb -x "$deb" "$work/root"
}

# The packages holding the libraries that the binary names as NEEDED, one a
# line, sorted: each library as the dynamic linker resolves it (ldd), looked up
# in dpkg's database. Libraries needed only by other libraries do not count.
needed_packages() {
  local binary=$1 resolved soname path spelling
  local -A soname_of=()
  resolved=$(ldd "$binary")
  for soname in $(readelf -d "$binary" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p'); do
    path=$(awk -v so="$soname" '$1 == so && $2 == "=>" { print $3; exit }' <<<"$resolved")
    [ -n "$path" ] || fail "library $soname not resolved by ldd"
    # Debian 12 merges /lib into /usr/lib; dpkg knows one of the spellings.
    for spelling in "$path" "/usr$path" "$(realpath "$path")"; do
      soname_of[$spelling]=$soname
    done
  done
  # One query for all (each query reads the whole database): "libssl3:amd64: /usr/lib/...".
  local found package line
  local -A package_of=()
  found=$(dpkg-query -S "${!soname_of[@]}" 2>/dev/null || true)
  while IFS= read -r line; do
    package=${line%%:*}
    path=${line##*: }
    [ -n "${soname_of[$path]:-}" ] && package_of[${soname_of[$path]}]=$package
  done <<<"$found"
  for soname in "${soname_of[@]}"; do
    [ -n "${package_of[$soname]:-}" ] || fail "no package holds $soname"
    echo "${package_of[$soname]}"
  done | sort -u
}

# Waits (at most 10 s) until the process listens on TCP and prints the port.
listening_port() {
  local pid=$1 port
  for _ in $(seq 100); do
    port=$(ss -Htlnp 2>/dev/null | awk -v p="pid=$pid," 'index($0, p) { n = split($4, a, ":"); print a[n]; exit }')
    if [ -n "$port" ]; then
      echo "$port"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Downloads n chunks from the node and checks that n MiB of zero bytes arrive.
expect_download() {
  local url=$1 chunks=$2 out=$work/download status
  status=$(curl -kgsS --max-time 20 -o "$out" -w '%{http_code}' "$url/download?ckSize=$chunks") ||
    fail "no answer from $url/download"
  [ "$status" = 200 ] || fail "$url/download answered $status"
  [ "$(stat -c %s "$out")" -eq $((chunks << 20)) ] ||
    fail "$url/download sent $(stat -c %s "$out") bytes, not $chunks MiB"
  cmp -s -n $((chunks << 20)) "$out" /dev/zero || fail "$url/download sent bytes other than zero"
}

# Stops a process started here, by PID.
stop() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

check_fields() {
  local field
  [ "$(dpkg-deb --field "$deb" Package)" = vorn-node ] || fail "Package is not vorn-node"
  [ "$(dpkg-deb --field "$deb" Version)" = "$version" ] ||
    fail "Version $(dpkg-deb --field "$deb" Version), not $version"
  [ "$(dpkg-deb --field "$deb" Architecture)" = "$arch" ] || fail "Architecture is not $arch"
  for field in Maintainer Description Section; do
    [ -n "$(dpkg-deb --field "$deb" "$field")" ] || fail "no $field field"
  done

  extract
  local depends needed package names name entry
  depends=$(dpkg-deb --field "$deb" Depends)
  needed=$(needed_packages "$work/root/usr/bin/vorn-node")
  # "libc6 (>= 2.34), libssl3 (>= 3.0.0)" -> one package name a line.
  names=$(tr ',' '\n' <<<"$depends" | sed -E 's/^ *//; s/ .*//' | sed '/^$/d' | sort -u)
  # A library's package may be named through a virtual package it provides
  # (libspdlog1.10 provides libspdlog1.10-fmt9, which ties it to one fmt ABI).
  local matched=""
  for package in $needed; do
    entry=""
    for name in $package $(dpkg-query -W -f='${Provides}' "$package" | tr ',' '\n' | sed -E 's/^ *//; s/ .*//'); do
      if grep -qxF "$name" <<<"$names"; then
        entry=$name
        break
      fi
    done
    [ -n "$entry" ] || fail "Depends ($depends) does not name $package, which holds a library the binary links"
    matched+="$entry"$'\n'
  done
  local extra
  extra=$(comm -23 <(echo "$names") <(sed '/^$/d' <<<"$matched" | sort -u))
  [ -z "$extra" ] || fail "Depends ($depends) names $(oneline "$extra"), which holds no library the binary links"
  echo "Depends: $depends"
}

check_contents() {
  local listing files expected
  listing=$(dpkg-deb --contents "$deb")
  files=$(awk '$1 !~ /^d/ { print $1, $2, $NF }' <<<"$listing" | sort)
  expected=$(sort <<'EOF'
-rwxr-xr-x root/root ./usr/bin/vorn-node
-rw-r--r-- root/root ./lib/systemd/system/vorn-node.service
-rw-r--r-- root/root ./etc/vorn-node/env.example
EOF
  )
  [ "$files" = "$expected" ] || fail "the package ships
$files
instead of
$expected"

  mkdir -p "$work/control"
  dpkg-deb --control "$deb" "$work/control"
  [ "$(cat "$work/control/conffiles")" = /etc/vorn-node/env.example ] ||
    fail "conffiles does not list exactly /etc/vorn-node/env.example"
  local script
  for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || fail "$script missing or not executable"
    sh -n "$work/control/$script" || fail "$script is not valid sh"
  done

  # The example names every variable of the README's configuration table,
  # each commented out, and sets nothing itself.
  extract
  local example=$work/root/etc/vorn-node/env.example variables variable
  # shellcheck disable=SC2016
  variables=$(sed -nE '/^## Configuration/,/^## /{ /^\| `/p }' "$source_dir/README.md" |
    grep -oE '`[A-Z_]+`' | tr -d '`' | sort -u)
  [ "$(wc -l <<<"$variables")" -ge 10 ] || fail "README's configuration table not found"
  for variable in $variables; do
    grep -qE "^#${variable}=" "$example" || fail "env.example has no commented $variable="
  done
  if grep -vE '^(#.*)?$' "$example"; then
    fail "env.example sets the lines above instead of leaving them commented"
  fi
}

check_serves() {
  extract
  mkdir -p "$work/run"
  # An empty environment and a working directory without ".env": the package's
  # binary alone, with what its Depends brings.
  (cd "$work/run" && exec env -i PORT=0 INTERFACE=127.0.0.1 "$work/root/usr/bin/vorn-node" \
    2>"$work/log") &
  local pid=$!
  pids+=("$pid")
  local port
  port=$(listening_port "$pid") || fail "the node did not listen; its log:
$(cat "$work/log")"
  expect_download "http://127.0.0.1:$port" 2
  # The version the binary reports is the one the package carries.
  local packaged
  packaged=$(dpkg-deb --field "$deb" Version)
  grep -qF "VORN Node v$packaged started." "$work/log" ||
    fail "the start-up line does not name the package's version $packaged:
$(cat "$work/log")"
  stop "$pid"
}

check_low_port() {
  [ "$(id -u)" -eq 0 ] || skip "switching to an unprivileged user needs root"
  local first
  first=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start)
  [ "$first" -gt 1 ] || skip "every port can be bound without privileges here"
  # A port below the first unprivileged one that nothing listens on.
  local port="" candidate
  for candidate in $(seq $((first - 1)) -1 1); do
    if [ -z "$(ss -Htln "sport = :$candidate")" ]; then
      port=$candidate
      break
    fi
  done
  [ -n "$port" ] || skip "no free port below $first"

  extract
  local nobody=65534 run=$work/run
  mkdir -m 0700 "$run"
  chown "$nobody:$nobody" "$run"
  chmod 0755 "$work"
  # As the unit runs it: no root, no capability but CAP_NET_BIND_SERVICE
  # (bounding set and ambient), no new privileges, a private working directory.
  # shellcheck disable=SC2054
  local as_service=(setpriv --reuid="$nobody" --regid="$nobody" --clear-groups
    --inh-caps=-all,+net_bind_service --ambient-caps=-all,+net_bind_service
    --bounding-set=-all,+net_bind_service --no-new-privs)
  # shellcheck disable=SC2054
  local without_capability=(setpriv --reuid="$nobody" --regid="$nobody" --clear-groups
    --inh-caps=-all --bounding-set=-all --no-new-privs)

  # Without the capability the port is refused, so the check below means something.
  local status=0
  (cd "$run" && umask 0077 && exec env -i PORT="$port" INTERFACE=127.0.0.1 \
    "${without_capability[@]}" "$work/root/usr/bin/vorn-node" 2>"$work/refused.log") ||
    status=$?
  [ "$status" -eq 1 ] || fail "without CAP_NET_BIND_SERVICE, port $port gave exit status $status:
$(cat "$work/refused.log")"

  (cd "$run" && umask 0077 && exec env -i PORT="$port" INTERFACE=127.0.0.1 \
    "${as_service[@]}" "$work/root/usr/bin/vorn-node" 2>"$work/log") &
  local pid=$!
  pids+=("$pid")
  [ "$(listening_port "$pid")" = "$port" ] || fail "the node did not listen on port $port:
$(cat "$work/log")"
  expect_download "http://127.0.0.1:$port" 1
  stop "$pid"
}

check_unit() {
  command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
  extract
  local unit=$work/root/lib/systemd/system/$unit_name
  # The unit is verified inside the extracted package, so that its ExecStart
  # exists; the units it refers to (multi-user.target, ...) come from the host.
  local host_units
  host_units=$(dirname "$(realpath /lib/systemd/system/multi-user.target 2>/dev/null || echo /x/x)")
  [ -d "$host_units" ] || skip "systemd's own units are not installed"
  cp -an "$host_units/." "$work/root/lib/systemd/system/"
  local out
  out=$(systemd-analyze verify --man=no --root="$work/root" "/lib/systemd/system/$unit_name" 2>&1) ||
    fail "systemd-analyze verify refused the unit:
$out"
  # verify reports ignored settings (unknown keys, bad values) but still succeeds.
  [ -z "$out" ] || fail "systemd-analyze verify complained:
$out"

  out=$(systemd-analyze security --offline=yes --threshold="$max_exposure" "$unit" 2>&1) ||
    fail "exposure above $((max_exposure / 10)).$((max_exposure % 10)):
$out"
  grep -F 'Overall exposure level' <<<"$out"
}

# Every system call in the groups and names given, one a line, groups expanded.
expand_syscalls() {
  local item
  for item in "$@"; do
    if [[ $item == @* ]]; then
      # shellcheck disable=SC2046
      expand_syscalls $(systemd-analyze syscall-filter "$item" | sed -E '1d; /^ *#/d; s/^ +//')
    else
      echo "$item"
    fi
  done
}

# Runs the packaged node under strace with the given environment, downloads
# and uploads through base URL (scheme and host), ends it by PID; the trace is
# left in $work/trace.NAME.
traced_run() {
  local name=$1 base=$2
  shift 2
  local strace
  strace=$(command -v strace)
  (cd "$work/run" && exec env -i "$@" "$strace" -f -qq -o "$work/trace.$name" \
    "$work/root/usr/bin/vorn-node" 2>"$work/log.$name") &
  local tracer=$!
  pids+=("$tracer")
  local pid=""
  for _ in $(seq 100); do
    pid=$(ps -o pid= --ppid "$tracer" | tr -d ' ')
    [ -n "$pid" ] && break
    sleep 0.1
  done
  [ -n "$pid" ] || fail "the traced node ($name) did not start"
  local port
  port=$(listening_port "$pid") || fail "the traced node ($name) did not listen:
$(cat "$work/log.$name")"
  expect_download "$base:$port" 2
  curl -kgsS --max-time 20 -o /dev/null --data-binary @"$work/body" \
    "$base:$port/upload?r=x" || fail "upload ($name) failed"
  # "/state" with the local token (host figures from /proc) and with another
  # one (put to the token service, which refuses the connection on loopback).
  # Only what the node does is of interest here, not its answers.
  local token
  for token in local other; do
    curl -kgsS --max-time 20 -o /dev/null -H "X-Vorn-Token: $token" "$base:$port/state" ||
      fail "no answer from /state ($name)"
  done
  kill -TERM "$pid"
  # The node leaves SIGTERM at its default and ends at once; strace ends
  # with it. Both are waited for a bounded time, so that a tracer that
  # lingers once its node is gone cannot hold the test until its time-out.
  local _
  for _ in $(seq 100); do
    kill -0 "$tracer" 2>/dev/null || break
    sleep 0.1
  done
  if [ -r "/proc/$pid/stat" ] && [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ]; then
    fail "the traced node ($name) did not end on SIGTERM"
  fi
  kill -KILL "$tracer" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
}

check_sandbox() {
  command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
  command -v strace >/dev/null || skip "strace is not installed"
  strace -f -o /dev/null true 2>/dev/null || skip "processes cannot be traced here"
  extract
  local unit=$work/root/lib/systemd/system/$unit_name

  # The unit's filter: the first list allows, every list after a "~" denies.
  local allowed denied line list
  allowed=$work/allowed
  denied=$work/denied
  : >"$allowed"
  : >"$denied"
  while IFS= read -r line; do
    list=${line#SystemCallFilter=}
    if [[ $list == ~* ]]; then
      # shellcheck disable=SC2086
      expand_syscalls ${list#\~} >>"$denied"
    else
      # shellcheck disable=SC2086
      expand_syscalls $list >>"$allowed"
    fi
  done < <(grep -E '^SystemCallFilter=' "$unit")
  [ -s "$allowed" ] || fail "the unit has no system call allow list"
  sort -u -o "$allowed" "$allowed"
  sort -u -o "$denied" "$denied"

  # The node traced from its start: starting, a download, an upload, "/state";
  # in plain mode over ::1 and with certificate files over 127.0.0.1.
  mkdir -p "$work/run"
  head -c 300000 /dev/zero >"$work/body"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
    -keyout "$work/run/key.pem" -out "$work/run/cert.pem" 2>/dev/null || fail "no test certificate"
  local state=(TOKEN=local API_URL=http://127.0.0.1:1/v1/token)
  traced_run plain "http://[::1]" PORT=0 INTERFACE='[::1]' "${state[@]}"
  traced_run tls "https://127.0.0.1" PORT=0 INTERFACE=127.0.0.1 SSL=true HOST=localhost \
    TLS_CERT_FILE=cert.pem TLS_KEY_FILE=key.pem "${state[@]}"
  cat "$work"/trace.* >"$work/trace"

  # "1234  name(args) = result": every name, less the exit of the ending signal.
  local used refused
  used=$(sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$work/trace" | sort -u)
  [ -n "$used" ] || fail "nothing traced"
  refused=$(comm -23 <(echo "$used") "$allowed"; comm -12 <(echo "$used") "$denied")
  [ -z "$refused" ] || fail "system calls outside the unit's filter: $(oneline "$refused")"

  # MemoryDenyWriteExecute: no mapping both writable and executable, no
  # mapping made executable afterwards, no executable shared memory.
  if grep -E '^[0-9]+ +(mmap\(.*PROT_WRITE\|PROT_EXEC|(pkey_)?mprotect\(.*PROT_EXEC|shmat\(.*SHM_EXEC)' \
    "$work/trace"; then
    fail "the node makes memory writable and executable, which the unit forbids"
  fi

  # RestrictAddressFamilies: the families the node opens sockets of.
  local families family
  families=$(sed -nE 's/^[0-9]+ +socket\((AF_[A-Z0-9]+),.*/\1/p' "$work/trace" | sort -u)
  for family in $families; do
    grep -qE "^RestrictAddressFamilies=.*\b$family\b" "$unit" ||
      fail "the node opens $family sockets, which the unit does not allow"
  done
  echo "system calls used: $(oneline "$used")"
}

case "$check" in
  fields) check_fields ;;
  contents) check_contents ;;
  serves) check_serves ;;
  low-port) check_low_port ;;
  unit) check_unit ;;
  sandbox) check_sandbox ;;
  *) fail "unknown check $check" ;;
esac
echo "passed: $check"
