# Helpers of the project's scripts; sourced, never run:
#   source scripts/lib.sh "<name in front of the script's lines>"
# A script that sources another one which sources this file too (the Windows
# leg's env.sh) keeps its own name. Commands here run in the sourcing shell.

if [ -z "${vesk_lib_loaded:-}" ]; then
  vesk_lib_loaded=1
  vesk_name=${1:-$(basename "$0" .sh)}
  # The shell that sourced this file: only its exit runs the on_exit actions.
  vesk_lib_pid=$BASHPID
  # The suite summary: one line per suite run, and the failures among them.
  summary=()
  failures=()
  # "<step>: <seconds> s" for each step that has run.
  step_times=()
  # Process ids of the bounded commands still running (each leads a session).
  vesk_running=()
  # What on_exit was given, run in that order when the script exits.
  vesk_exit_actions=()
  # The background commands not waited for yet, one entry in each.
  vesk_bg_names=() vesk_bg_pids=() vesk_bg_starts=() vesk_bg_limits=()
  # The status of each background command waited for, by its name.
  declare -gA background_status=()
fi

log() { printf '::: %s: %s\n' "$vesk_name" "$*"; }
die() { printf '%s: %s\n' "$vesk_name" "$*" >&2; exit 1; }

# --- Exit -------------------------------------------------------------------
# The EXIT trap belongs to this file: a script that wants something done when
# it exits (a work folder removed) says so with on_exit, so that the bounded
# commands are ended too, whichever of the two came first.

# on_exit <command text>: run (as trap would) when the sourcing script exits.
on_exit() {
  vesk_own_traps
  vesk_exit_actions+=("$1")
}

vesk_exit() {
  local action
  end_running
  [ "$BASHPID" = "$vesk_lib_pid" ] || return 0
  for action in "${vesk_exit_actions[@]}"; do eval "$action" || true; done
}

# Each shell (the script, or a subshell of it that starts bounded commands)
# ends its own bounded commands when it exits, and only those.
vesk_own_traps() {
  [ "${vesk_traps_pid:-}" = "$BASHPID" ] && return
  vesk_traps_pid=$BASHPID
  vesk_running=()
  trap vesk_exit EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# --- Bounded commands -------------------------------------------------------
# The one way a script sets a time limit: step, suite, bounded and background
# all run their command under coreutils timeout, as the leader of a session of
# its own (setsid). At its limit timeout ends its process group; what is left
# in the session (groups made further down, such as those of nested timeouts)
# is ended after it. Bounded commands still running when the sourcing script
# exits (a failed step, Ctrl-C) are ended in the same way. The command is a
# program, not a shell function, and reads no standard input. The sourcing
# script must not turn on job control (set -m).

# A limit is in minutes, or in seconds with an "s" after the number.
limit_seconds() { case $1 in *s) echo "${1%s}" ;; *) echo "$(($1 * 60))" ;; esac; }
limit_text() { case $1 in *s) echo "${1%s} s" ;; *) echo "$1 minutes" ;; esac; }

# end_session <session id> <signal>: every process of that session.
end_session() {
  local sid=$1 signal=$2 f pid line rest
  for f in /proc/[0-9]*/stat; do
    # A process may end between the glob and the read: the error of the
    # redirection is silenced first, so that it says nothing.
    { read -r line <"$f"; } 2>/dev/null || continue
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
  vesk_own_traps
  setsid timeout --kill-after=60 "$(limit_seconds "$limit")" "$@" </dev/null &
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

# bounded <limit> <command...>: runs it within the limit; returns its status
# (124 when the limit passed), saying on standard error how it failed.
bounded() {
  local limit=$1 t=$SECONDS
  shift
  start_bounded "$limit" "$@"
  finish_bounded "$1" "$bounded_pid" "$t" "$limit"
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

# note_run <label> <status> <started at (SECONDS)>: one line of the summary.
note_run() {
  summary+=("$1: exit $2, $((SECONDS - $3)) s")
  [ "$2" -eq 0 ] || failures+=("$1 (exit $2)")
}

# suite [--log <file>] <label> <limit> <command...>: one suite run, timed and
# bounded, its output into <file> when given; a failure is noted, not fatal.
# Its status is in $suite_status.
suite() {
  local out=""
  if [ "$1" = --log ]; then
    out=$2
    shift 2
  fi
  local label=$1 limit=$2 t=$SECONDS
  shift 2
  log "$label"
  suite_status=0
  if [ -n "$out" ]; then
    start_bounded "$limit" "$@" >"$out" 2>&1
  else
    start_bounded "$limit" "$@"
  fi
  finish_bounded "$label" "$bounded_pid" "$t" "$limit" || suite_status=$?
  note_run "$label" "$suite_status" "$t"
}

# background <name> <limit> <log> <command...>: a bounded command that runs
# while the script goes on, its output into <log>.
background() {
  local name=$1 limit=$2 out=$3
  shift 3
  start_bounded "$limit" "$@" >"$out" 2>&1
  vesk_bg_names+=("$name")
  vesk_bg_pids+=("$bounded_pid")
  vesk_bg_starts+=("$SECONDS")
  vesk_bg_limits+=("$limit")
}

# wait_background: waits for every background command, in the order they
# were started, and notes each in the summary as a suite run (its time since
# it started) and in background_status.
wait_background() {
  local i status
  for i in "${!vesk_bg_pids[@]}"; do
    status=0
    finish_bounded "${vesk_bg_names[$i]}" "${vesk_bg_pids[$i]}" "${vesk_bg_starts[$i]}" "${vesk_bg_limits[$i]}" \
      || status=$?
    note_run "${vesk_bg_names[$i]}" "$status" "${vesk_bg_starts[$i]}"
    background_status[${vesk_bg_names[$i]}]=$status
  done
  vesk_bg_names=() vesk_bg_pids=() vesk_bg_starts=() vesk_bg_limits=()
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

# --- Debian packages --------------------------------------------------------
# Only scripts/packages.sh (and the Windows leg's own, both run as steps of
# their own) install: the jobs that CI runs alongside each other check.

# missing_packages <package...>: those not installed, one a line.
missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

# need_packages <package...>: dies naming those not installed.
need_packages() {
  local missing
  missing=$(missing_packages "$@" | tr '\n' ' ')
  [ -z "$missing" ] || die "not installed: ${missing% } (bash scripts/packages.sh installs them, as root)"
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
