#!/bin/sh
# Plays a hook-driven harness, to check the wiring without one: this process stands for
# the harness, and runs each hook line through `sh -c` the way a harness does, so the
# hook's $PPID is this process. Usage:
#   play-harness.sh <endpoint id> <session id> <listener output file>
# It starts a session (seed, then the listener in the background), waits for the
# listener's READY, marks the agent busy and idle, then waits until the output file holds
# a delivered message (or 60 s) and ends the session. Exit 0 once a message arrived.
set -eu
ID=$1
SESSION=$2
OUT=$3
QIV=${QIV:-qiv}

hook() {  # one hook line, as the harness runs it
  sh -c "$1"
}

# SessionStart
hook "$QIV api seed --pid \$PPID --session-id $SESSION"
# The long-running listener, started by the harness as a background task.
sh -c "exec $QIV api --adapter hook-harness listen $ID --parent-pid \$PPID" >"$OUT" 2>"$OUT.err" &
LISTENER=$!
# The hooks that name the endpoint need its perch: wait for the listener to bind it.
i=0
while ! grep -q "^READY:$ID" "$OUT.err" 2>/dev/null; do
  if [ $i -ge 600 ] || ! kill -0 "$LISTENER" 2>/dev/null; then
    cat "$OUT.err" >&2
    exit 1
  fi
  sleep 0.1
  i=$((i + 1))
done
# UserPromptSubmit, then Stop
hook "$QIV api state busy $ID --session-id $SESSION"
hook "$QIV api state idle $ID --session-id $SESSION"

i=0
while ! grep -q '<EVENT' "$OUT" 2>/dev/null && [ $i -lt 600 ]; do
  sleep 0.1
  i=$((i + 1))
done

# SessionEnd
hook "$QIV api session-end $ID --session-id $SESSION"
kill "$LISTENER" 2>/dev/null || true
wait "$LISTENER" 2>/dev/null || true
grep -q '<EVENT' "$OUT"
