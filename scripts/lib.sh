# Helpers of the project's scripts; sourced, never run:
#   source scripts/lib.sh "<name in front of the script's lines>"
# A script that sources another one which sources this file too (the Windows
# leg's env.sh) keeps its own name. Commands here run in the sourcing shell.

if [ -z "${vesk_lib_loaded:-}" ]; then
  vesk_lib_loaded=1
  vesk_name=${1:-$(basename "$0" .sh)}
  # The suite summary: one line per suite run, and the failures among them.
  summary=()
  failures=()
  # "<step>: <seconds> s" for each step that has run.
  step_times=()
  # Process ids of the bounded commands still running (each leads a session).
  vesk_running=()
fi

log() { printf '::: %s: %s\n' "$vesk_name" "$*"; }
die() { printf '%s: %s\n' "$vesk_name" "$*" >&2; exit 1; }

# --- Bounded commands -------------------------------------------------------
# Each runs under coreutils timeout, as the leader of a session of its own
# (setsid). At its limit timeout ends its process group; what is left in the
# session (groups made further down, such as those of nested timeouts) is
# ended after it. Bounded commands still running when the sourcing script
# exits (a failed step, Ctrl-C) are ended in the same way. The sourcing
# script must not turn on job control (set -m).

# A limit is in minutes, or in seconds with an "s" after the number.
limit_seconds() { case $1 in *s) echo "${1%s}" ;; *) echo "$(($1 * 60))" ;; esac; }
limit_text() { case $1 in *s) echo "${1%s} s" ;; *) echo "$1 minutes" ;; esac; }

# end_session <session id> <signal>: every process of that session.
end_session() {
  local sid=$1 signal=$2 f pid line rest
  for f in /proc/[0-9]*/stat; do
    read -r line <"$f" 2>/dev/null || continue
    # After the command name (which may hold blanks): state ppid pgrp session.
    rest=${line##*) }
    read -r _ _ _ rest _ <<<"$rest"
    [ "$rest" = "$sid" ] || continue
    pid=${f#/proc/}
    kill "-$signal" "${pid%/stat}" 2>/dev/null || true
  done
}

end_running() {
  local pid
  for pid in "${vesk_running[@]}"; do
    end_session "$pid" TERM
  done
}

# start_bounded <limit> <command...>: starts it in the background; its
# process id, which is its session id, is in $bounded_pid.
start_bounded() {
  local limit=$1
  shift
  if [ ${#vesk_running[@]} -eq 0 ] && [ -z "${vesk_traps_set:-}" ]; then
    vesk_traps_set=1
    trap end_running EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
  fi
  setsid timeout --kill-after=60 "$(limit_seconds "$limit")" "$@" &
  bounded_pid=$!
  vesk_running+=("$bounded_pid")
}

# finish_bounded <name> <pid> <started at (SECONDS)> <limit>: waits for it,
# ends what it left behind, and says how it ended; returns its status.
finish_bounded() {
  local name=$1 pid=$2 t=$3 limit=$4 status=0 p left=()
  wait "$pid" || status=$?
  end_session "$pid" KILL
  for p in "${vesk_running[@]}"; do [ "$p" = "$pid" ] || left+=("$p"); done
  vesk_running=("${left[@]}")
  if [ "$status" -ne 0 ]; then
    # 124 (137 after the KILL that follows) may also be the command's own
    # status: only a limit that has passed counts.
    if { [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; } && [ $((SECONDS - t)) -ge "$(limit_seconds "$limit")" ]; then
      log "$name: TIMED OUT after $(limit_text "$limit") (ended with everything it started)" >&2
    else
      log "$name: FAILED (exit $status)" >&2
    fi
  fi
  return "$status"
}

# step <name> <limit> <command...>: one bounded step, timed; the script ends
# with the step's status when it fails.
step() {
  local name=$1 limit=$2 t=$SECONDS status=0
  shift 2
  log "$name"
  start_bounded "$limit" "$@"
  finish_bounded "$name" "$bounded_pid" "$t" "$limit" || status=$?
  [ "$status" -eq 0 ] || exit "$status"
  step_times+=("$name: $((SECONDS - t)) s")
  log "$name: $((SECONDS - t)) s"
}

# --- The suite summary ------------------------------------------------------

# suite <label> <limit> <command...>: one suite run, timed and bounded; a
# failure is noted, not fatal.
suite() {
  local label=$1 limit=$2 t=$SECONDS status=0
  shift 2
  log "$label"
  timeout --kill-after=10 "$(limit_seconds "$limit")" "$@" || status=$?
  summary+=("$label: exit $status, $((SECONDS - t)) s")
  [ "$status" -eq 0 ] || failures+=("$label (exit $status)")
}

# summary_report <message when all passed>: the summary lines; exits 1 when
# any suite failed.
summary_report() {
  printf '\n'
  log "results"
  printf '  %s\n' "${summary[@]}"
  if [ ${#failures[@]} -gt 0 ]; then
    printf 'FAILED: %s\n' "${failures[@]}" >&2
    exit 1
  fi
  log "$1"
}

# --- npm --------------------------------------------------------------------

npm_quiet() { npm --no-audit --no-fund --loglevel=error "$@"; }
# The exact packages of the lock file in the current folder, without their
# install scripts.
npm_ci() { npm_quiet ci --ignore-scripts "$@"; }

# pinned_dir <folder with package.json and package-lock.json> <cache prefix>:
# where pinned_install puts the packages of that lock file.
pinned_dir() { echo "$2-$(sha256sum "$1/package-lock.json" | cut -c1-16)"; }

# pinned_install <folder with package.json and package-lock.json> <cache
# prefix> [npm ci options...]: installs the packages of that lock file once
# into <cache prefix>-<hash of the lock file>, and prints that folder.
pinned_install() {
  local from=$1 dir t=$SECONDS
  dir=$(pinned_dir "$1" "$2")
  shift 2
  if [ ! -f "$dir/.complete" ]; then
    log "installing the packages of $from/package-lock.json into $dir (once)" >&2
    rm -rf "$dir"
    mkdir -p "$dir"
    cp "$from/package.json" "$from/package-lock.json" "$dir/"
    (cd "$dir" && npm_ci "$@") >&2
    touch "$dir/.complete"
    log "installed in $((SECONDS - t)) s" >&2
  fi
  echo "$dir"
}
