# shellcheck shell=bash
# Shared by the benchmark scripts that run the real daemon (sourced, not run): the build of
# the benchmark tree, the private network and PID namespace, the operator stand-in, and the
# daemon installed in a folder of its own and started as the init script starts it, its
# standard output and standard error appended to a log file.
#
# The caller sets root (the source tree) and dir (the build tree) first; the functions set
# ns_prefix, opsim_pid and daemon_pid for it.
# shellcheck disable=SC2154,SC2034

# Configures dir as a Release build with benchmarks when needed and builds the targets.
bench_build() {
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    echo "configuring $dir (Release, benchmarks on)"
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELM_BENCH=ON >/dev/null
  elif ! grep -q '^QUELM_BENCH:BOOL=ON' "$dir/CMakeCache.txt"; then
    echo "turning benchmarks on in $dir"
    cmake -S "$root" -B "$dir" -DQUELM_BENCH=ON >/dev/null
  fi
  local build_type
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$dir/CMakeCache.txt")
  if [ "$build_type" != "Release" ]; then
    echo "warning: $dir is a '$build_type' build; figures are meant for Release" >&2
  fi
  local log
  log=$(mktemp /tmp/bench-build-XXXXXX)
  if ! cmake --build "$dir" --target "$@" >"$log" 2>&1; then
    echo "the build of $* failed:" >&2
    tail -20 "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

# Fails (status 1, the tool named on standard error) when one of the tools is missing.
bench_need() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "$tool is missing" >&2
      return 1
    fi
  done
}

# The command that runs its arguments as the first process of a private network and PID
# namespace (the daemon's ports are fixed: a namespace of its own keeps them from any other
# user), in the array ns_prefix.
bench_ns_prefix() {
  ns_prefix=(unshare -n -p -f --mount-proc --kill-child)
  [ "$(id -u)" = 0 ] || ns_prefix=(unshare -r -n -p -f --mount-proc --kill-child)
}

# Inside the namespace: loopback up and an Ethernet-class eth0 from a tap device, which the
# daemon takes its hardware identity from.
ns_network() {
  ip link set lo up &&
    ip tuntap add dev eth0 mode tap &&
    ip link set dev eth0 address 02:00:c6:33:64:0a &&
    ip addr add 198.51.100.10/24 dev eth0 &&
    ip link set dev eth0 up
}

# Starts the operator stand-in on 127.0.0.1 (entry and log server, log key BenchKey) with the
# extra options given, its output in $1/opsim.out; opsim_pid. Fails when it is not ready
# within 10 s.
ns_start_opsim() {
  local work=$1
  shift
  "$dir/quelm-opsim" --listen 127.0.0.1 --direct --log-key BenchKey "$@" >"$work/opsim.out" 2>&1 &
  opsim_pid=$!
  local end=$((SECONDS + 10))
  until grep -q 'opsim: ready' "$work/opsim.out"; do
    if [ "$SECONDS" -ge "$end" ] || ! kill -0 "$opsim_pid" 2>/dev/null; then
      echo "quelm-opsim did not start:" >&2
      cat "$work/opsim.out" >&2
      return 1
    fi
    sleep 0.1
  done
}

# Installs the daemon in $1/box (the first time) with a configuration whose entry and log servers are
# 127.0.0.1, plus the lines given, and starts it in the foreground (-f) with standard output
# and standard error appended to $1/daemon.log, as the init script does; daemon_pid.
ns_start_daemon() {
  local work=$1
  shift
  mkdir -p "$work/box"
  # Copied once: every start of one run is of the same build.
  [ -x "$work/box/quelmauthd.dbg" ] || cp "$dir/quelmauthd.dbg" "$work/box/quelmauthd.dbg"
  {
    printf 'entry_name = 127.0.0.1\nentry_name1 = 127.0.0.1\n'
    printf 'log_server = 127.0.0.1\nlog_des_key = BenchKey\n'
    local line
    for line in "$@"; do
      printf '%s\n' "$line"
    done
  } >"$work/box/quelmauth.conf"
  "$work/box/quelmauthd.dbg" -f </dev/null >>"$work/daemon.log" 2>&1 &
  daemon_pid=$!
}

# Ends the daemon (SIGTERM, then SIGKILL after 20 s) and waits for it.
ns_stop_daemon() {
  [ -n "${daemon_pid:-}" ] || return 0
  kill -TERM "$daemon_pid" 2>/dev/null || true
  local end=$((SECONDS + 20))
  while kill -0 "$daemon_pid" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do
    sleep 0.1
  done
  kill -KILL "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=
}

# Waits up to $1 seconds until the service port answers user-info with a user (logged in).
ns_wait_login() {
  local end=$((SECONDS + $1))
  until "$dir/quelm-cli" user-info --timeout 500 2>/dev/null | grep -q 'status=0'; do
    if [ "$SECONDS" -ge "$end" ] || ! kill -0 "$daemon_pid" 2>/dev/null; then
      return 1
    fi
    sleep 0.2
  done
}

# Size of a file in bytes (0 when it does not exist).
file_bytes() {
  stat -c %s "$1" 2>/dev/null || echo 0
}
