# Shell functions shared by scripts/bench and scripts/scale. Source it after setting `work`
# (a temporary folder the caller removes) and `root` (the repository).

note() { echo "# $*" >&2; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "nan" }'; }
mean() { awk '{ s = 0; for (i = 1; i <= NF; i++) s += $i; printf "%.1f", s / NF }' <<<"$*"; }
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_relay BINARY LOGDIR ARGS... : starts a relay on a free port; sets relay_base and
# relay_pid, and appends the pid to bench_pids. Returns 1 when it does not start.
bench_pids=()
start_relay() {
  local binary=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  "$binary" --listen 127.0.0.1:0 "$@" >"$dir/out.log" 2>"$dir/relay.log" &
  relay_pid=$!
  bench_pids+=("$relay_pid")
  relay_base=""
  for _ in $(seq 300); do
    relay_base=$(sed -n 's/^quillet-relay listening on //p' "$dir/out.log")
    [ -n "$relay_base" ] && return 0
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.1
  done
  note "the relay did not start: $(tail -3 "$dir/relay.log")"
  return 1
}

# sandbox_token BASE USER: signs in on the sandbox's sina form as the browser would, keeping the
# form's cookie; prints the access token.
sandbox_token() {
  local base=$1 user=$2 jar state landing
  jar=$(mktemp "$work/cookies.XXXXXX")
  state=$(curl -s -c "$jar" "$base/intf/sina/oauth" |
    sed -n 's/.*name="state" value="\([0-9a-f]*\)".*/\1/p')
  landing=$(curl -s -b "$jar" -o /dev/null -w '%{redirect_url}' \
    --data "state=$state&screen_name=$user&password=$user" "$base/intf/sina/oauth")
  curl -s "$landing" | sed -n 's/.*<access_token type="str">\([^<]*\)<.*/\1/p'
}

# run_wrk URL: one wrk run (wrk -t2 -c64, WRK_SECONDS); prints "RPS P99_US NON_2XX SOCKET_ERRORS".
run_wrk() {
  [ -f "$work/report.lua" ] || cat >"$work/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("%.1f %d %d %d\n", summary.requests / (summary.duration / 1e6),
    latency:percentile(99), e.status, e.connect + e.read + e.write + e.timeout))
end
LUA
  wrk -t2 -c64 -d"${WRK_SECONDS:-10}s" -s "$work/report.lua" "$1" 2>&1 | tail -1
}

# start_pg_cluster DIR: a throw-away PostgreSQL cluster in DIR listening on a Unix socket only,
# with a database "quillet"; sets pg_store (the relay's --store value) and pg_pid. As root the
# server runs as the postgres user, since it refuses to run as root.
start_pg_cluster() {
  local dir=$1 bin as=()
  bin=$(pg_config --bindir 2>/dev/null)
  [ -x "$bin/initdb" ] || bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  [ -x "$bin/initdb" ] || { note "PostgreSQL server binaries not found"; return 1; }
  mkdir -p "$dir/data" "$dir/socket"
  if [ "$(id -u)" -eq 0 ]; then
    chown -R postgres:postgres "$dir"
    chmod 755 "$work" "$dir"
    as=(runuser -u postgres --)
  fi
  "${as[@]}" "$bin/initdb" -D "$dir/data" -A trust -U postgres -E UTF8 >"$dir/initdb.log" 2>&1 ||
    { note "initdb failed: $(tail -3 "$dir/initdb.log")"; return 1; }
  "${as[@]}" "$bin/postgres" -D "$dir/data" -k "$dir/socket" -c listen_addresses= \
    -c max_connections=300 >"$dir/server.log" 2>&1 &
  bench_pids+=($!)
  for _ in $(seq 300); do
    "$bin/pg_isready" -q -h "$dir/socket" && break
    sleep 0.1
  done
  # Stopped by the server's own PID: runuser need not pass a signal on.
  pg_pid=$(head -1 "$dir/data/postmaster.pid" 2>/dev/null)
  [ -n "$pg_pid" ] && bench_pids+=("$pg_pid")
  "$bin/psql" -q -h "$dir/socket" -U postgres -c 'CREATE DATABASE quillet' >/dev/null ||
    { note "the cluster did not start: $(tail -3 "$dir/server.log")"; return 1; }
  pg_store="postgresql:///quillet?host=$dir/socket&user=postgres"
}

# stop_bench_processes: the relays, servers and clusters started above, newest first; each gets
# SIGINT (a fast shutdown for all of them), then SIGKILL if it lingers for 10 s.
alive() { [ -e "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
stop_bench_processes() {
  local i pid
  for ((i = ${#bench_pids[@]} - 1; i >= 0; i--)); do
    pid=${bench_pids[i]}
    kill -INT "$pid" 2>/dev/null || continue
    for _ in $(seq 100); do alive "$pid" || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  bench_pids=()
}
