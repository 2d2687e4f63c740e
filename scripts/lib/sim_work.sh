# Sourced by the scripts that start a simulated register: a temporary
# folder in $work, and at exit the register ($sim_pid, when set) stopped and
# the folder removed. stop_sim stops the register before that.
work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
stop_sim() {
  kill "$sim_pid"
  wait "$sim_pid" || true
  sim_pid=
}
