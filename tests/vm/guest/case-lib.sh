# Helpers of the cases, sourced before /results/case.sh. A case is a bash
# script; what the test reads it leaves in /results.
#   LOADER        the program (the build tree's, or an installed one)
#   GADGET        halvo-amp-gadget
# A case stops at the first step that fails (a pipe fails with any of its
# commands), says which on its standard error (case.log) and ends with that
# status: a step whose failure the test is to read says so itself
# (`... || status=$?`). A run of the program is no such step: run_in keeps
# its status in its folder and returns 0.
set -eEuo pipefail
trap 'echo "case: \"$BASH_COMMAND\" failed with status $? (line $LINENO)" >&2' ERR
OPERATOR=operator
OPERATOR_UID=4242

# The time on the machine's real-time clock, as the gadget stamps its lines.
now() { echo "$EPOCHREALTIME"; }

# Each line of standard input, after the time it came.
stamp() {
  local line
  while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done
}

# wait_line FILE REGEX [COUNT [SECONDS]]: until FILE holds COUNT lines that
# match; fails, saying so, when SECONDS pass first.
wait_line() {
  local file=$1 regex=$2 count=${3:-1} seconds=${4:-20}
  local deadline=$((SECONDS + seconds))
  local found
  while found=$(grep -cE -- "$regex" "$file" 2>/dev/null); [ "${found:-0}" -lt "$count" ]; do
    if [ $SECONDS -ge $deadline ]; then
      echo "wait_line: $file has not $count line(s) matching '$regex' after $seconds s" >&2
      return 1
    fi
    sleep 0.05
  done
}

# gadget_start [GADGET OPTIONS] KNOBS: the amplifiers on the UDCs; returns
# once every one the knobs plug in at the start is configured by the host
# and udev has made its nodes.
gadget_start() {
  mkfifo /run/halvo-gadget.control
  "$GADGET" --control /run/halvo-gadget.control --counts "$RESULTS/gadget-counts.txt" "$@" \
    > "$RESULTS/gadget.log" 2> "$RESULTS/gadget.err" &
  GADGET_PID=$!
  wait_line "$RESULTS/gadget.log" ' ready$' 1 10 || return 1
}

# gadget_wait_configured N: N enumerations so far, and their nodes made.
gadget_wait_configured() {
  wait_line "$RESULTS/gadget.log" ' configured$' "$1" "${2:-20}" && udevadm settle
}

# gadget unplug K | gadget plug K: fails, saying so, when the gadget is not
# there to read it (a FIFO without a reader would hold the case).
gadget() {
  timeout 5 bash -c 'echo "$1" > /run/halvo-gadget.control' _ "$*" && return 0
  echo "gadget: \"$*\" not taken: the gadget is not running (see gadget.err)" >&2
  return 1
}

# Pulls every amplifier out and writes the counts.
gadget_stop() {
  gadget quit || return 1
  wait "$GADGET_PID"
  rm -f /run/halvo-gadget.control
}

# The USB port amplifier K sits on ("2-1"), as the gadget found it.
port_of() { sed -n "s/^[0-9.]* sim-$1 on \([0-9-]*\) ready$/\1/p" "$RESULTS/gadget.log"; }

# usb_reset PORT: the host resets the device on PORT ("2-1") as usbreset does
# (USBDEVFS_RESET on its usbfs node); the drivers stay bound, its nodes stay.
usb_reset() {
  local device=/sys/bus/usb/devices/$1 node
  node=$(printf '/dev/bus/usb/%03d/%03d' "$(cat "$device/busnum")" "$(cat "$device/devnum")") || return 1
  # USBDEVFS_RESET is _IO('U', 20).
  perl -e 'open(my $f, "+<", $ARGV[0]) or die "usb_reset: $ARGV[0]: $!\n";
           ioctl($f, 0x5514, 0) or die "usb_reset: USBDEVFS_RESET on $ARGV[0]: $!\n"' "$node"
}

# loader DIR ARGS...: runs the program as root in DIR (made afresh), its
# output, its exit status and its times in DIR.
loader() { run_in "$1" root "${@:2}"; }
# operator_loader DIR ARGS...: the same as the operator.
operator_loader() { run_in "$1" "$OPERATOR" "${@:2}"; }

# loader_background DIR USER ARGS...: started; the program's process id in
# DIR/pid once it runs (wait_started DIR).
loader_background() { run_in "$@" & }
wait_started() { wait_line "$1/pid" . 1 10; }

# wait_all PID...: waits for each; fails with the first that failed (wait
# with several ids says only how the last one ended).
wait_all() {
  local pid
  for pid; do wait "$pid"; done
}

# logged FILE COMMAND...: COMMAND's output in FILE; when it fails, the end
# of FILE goes to standard error too.
logged() {
  local file=$1 status=0
  shift
  "$@" > "$file" 2>&1 || status=$?
  [ $status -eq 0 ] && return 0
  echo "logged: $* failed with status $status; the end of $file:" >&2
  tail -n 20 "$file" >&2
  return $status
}

# With STAMP_OUTPUT=1, each line of the program's standard output is stamped.
run_in() {
  local dir=$1 user=$2
  shift 2
  mkdir -p "$dir"
  rm -f "$dir/pid"
  local uid=0 home=/root
  local -a as=()
  if [ "$user" != root ]; then
    uid=$OPERATOR_UID home=/home/$user
    as=(setpriv --reuid="$uid" --regid="$uid" --clear-groups --)
    # The results folder is the host's: run by a user other than root, qemu
    # cannot hand a folder there to another owner, so the folder is opened
    # to everyone instead.
    chown "$uid:$uid" "$dir" 2>/dev/null || chmod 0777 "$dir" 2>/dev/null || true
    if ! "${as[@]}" test -w "$dir"; then
      echo "run_in: the operator (uid $uid) cannot write in $dir, the results folder's $(basename "$dir")" \
        "(owner uid $(stat -c %u "$dir"), mode $(stat -c %a "$dir"))" >&2
      return 1
    fi
  fi
  # The history on the machine's own disk: SQLite's shared memory does not
  # work over 9p.
  local history=/run/halvo-history
  mkdir -p -m 1777 "$history"
  local started
  started=$(now)
  (
    cd "$dir" || exit 127
    if [ -n "${STAMP_OUTPUT:-}" ]; then
      exec > >(stamp > "$dir/stdout.txt")
    else
      exec > "$dir/stdout.txt"
    fi
    exec env -i PATH=/usr/bin:/bin HOME="$home" USER="$user" XDG_RUNTIME_DIR=/run/user/$uid \
      HALVO_HISTORY="$history/$(basename "$dir").sqlite" XDG_CONFIG_HOME="$dir/no-config" XDG_CONFIG_DIRS="$dir/no-config" \
      ${HALVO_SIM:+HALVO_SIM=$HALVO_SIM} "${as[@]}" "$@" 2> "$dir/stderr.txt"
  ) &
  local pid=$!
  echo "$pid" > "$dir/pid"
  local status=0
  wait "$pid" || status=$?
  echo "$status" > "$dir/exit"
  echo "$started $(now)" > "$dir/times"
  return 0
}
