#!/usr/bin/env bash
# What an idle node costs: `quellora serve` with no clients and no sources, in a network
# namespace of its own (loopback with multicast, so discovery runs its usual schedule) and
# with a private home and configuration folder. By default it gets an Xvfb of its own, as a
# desktop user's node has a display; --no-display runs it without one.
# Prints the CPU share of one core over the measured span and, for every thread, its wakeups
# (voluntary context switches) per second and its own CPU share.
#
#   idle_bench.sh [--binary PATH] [--seconds N] [--settle N] [--no-display]
# Needs root (network namespaces); exits with 77 (skipped) without it.
set -euo pipefail

binary=${QUELLORA_BINARY:-}
seconds=20
settle=3
display=1
while [ $# -gt 0 ]; do
  case $1 in
    --binary) binary=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --no-display) display=0; shift ;;
    *) echo "usage: $0 [--binary PATH] [--seconds N] [--settle N] [--no-display]" >&2; exit 2 ;;
  esac
done
[ -n "$binary" ] || { echo "no quellora binary given (--binary)" >&2; exit 2; }
[ -x "$binary" ] || { echo "not executable: $binary" >&2; exit 2; }
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: network namespaces need root" >&2
  exit 77
fi
ip=$(command -v ip || echo /usr/sbin/ip)

ns=quellora-idle-$$
home=$(mktemp -d /tmp/quellora-idle.XXXXXX)
serve_pid=
xvfb_pid=
cleanup() {
  set +e
  if [ -n "$serve_pid" ]; then kill "$serve_pid" 2>/dev/null; wait "$serve_pid" 2>/dev/null; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; fi
  "$ip" netns del "$ns" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

"$ip" netns add "$ns"
"$ip" -n "$ns" link set lo up
"$ip" -n "$ns" link set lo multicast on
"$ip" -n "$ns" route add 224.0.0.0/4 dev lo

# A display number of our own across the machine (Xvfb ends at once when it is taken).
display_env=()
if [ "$display" = 1 ]; then
  command -v Xvfb >/dev/null || { echo "Xvfb missing (or use --no-display)" >&2; exit 2; }
  for attempt in $(seq 0 199); do
    number=$((3600 + ($$ + attempt * 7) % 3000))
    [ -e "/tmp/.X$number-lock" ] && continue
    : >"$home/display"
    Xvfb ":$number" -displayfd 4 -screen 0 1280x720x24 -nolisten tcp 4>"$home/display" \
      >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 100); do
      [ -s "$home/display" ] && break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    if [ "$(cat "$home/display")" = "$number" ]; then
      display_env=(DISPLAY=":$number")
      break
    fi
    kill "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
  done
  [ ${#display_env[@]} -gt 0 ] || { echo "no Xvfb could start" >&2; exit 1; }
fi

"$ip" netns exec "$ns" env -i PATH="$PATH" HOME="$home" XDG_RUNTIME_DIR="$home" \
  QUELLORA_CONFIG_DIR="$home/config" QUELLORA_NODE_ID=idle-bench "${display_env[@]}" \
  "$binary" serve >"$home/serve.out" 2>"$home/serve.err" &
serve_pid=$!

# Ready once the control port listens (its start lines are printed before that).
for _ in $(seq 1 100); do
  grep -q '^core' "$home/serve.out" 2>/dev/null && break
  kill -0 "$serve_pid" 2>/dev/null || { cat "$home/serve.err" >&2; exit 1; }
  sleep 0.1
done
sleep "$settle"

# One line per thread: tid name cpu-ns voluntary nonvoluntary.
sample() {
  local t
  for t in /proc/"$serve_pid"/task/*; do
    local tid=${t##*/} name cpu vol non
    name=$(tr ' ' '_' <"$t/comm" 2>/dev/null) || continue
    read -r cpu _ <"$t/schedstat" 2>/dev/null || continue
    vol=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status" 2>/dev/null) || continue
    non=$(awk '/^nonvoluntary_ctxt_switches/ {print $2}' "$t/status" 2>/dev/null) || continue
    echo "$tid $name $cpu $vol $non"
  done
}
start_ns=$(date +%s%N)
sample >"$home/before"
sleep "$seconds"
sample >"$home/after"
end_ns=$(date +%s%N)
kill -0 "$serve_pid" 2>/dev/null || { echo "serve ended early:" >&2; cat "$home/serve.err" >&2; exit 1; }

awk -v span_ns=$((end_ns - start_ns)) -v shown="${display_env[*]:-none}" '
  NR == FNR { cpu[$1] = $3; vol[$1] = $4; non[$1] = $5; next }
  ($1 in cpu) {
    s = span_ns / 1e9
    c = ($3 - cpu[$1]) / span_ns * 100
    total += c
    line[++n] = sprintf("  %-16s %7d %10.1f %10.1f %8.3f", $2, $1, ($4 - vol[$1]) / s,
                        ($5 - non[$1]) / s, c)
  }
  END {
    printf "quellora serve idle, %.1f s, display: %s\n", span_ns / 1e9, shown
    printf "CPU share: %.3f %% of one core\n", total
    printf "  %-16s %7s %10s %10s %8s\n", "thread", "tid", "wakeups/s", "forced/s", "cpu %"
    for (i = 1; i <= n; i++) print line[i]
  }' "$home/before" "$home/after"
