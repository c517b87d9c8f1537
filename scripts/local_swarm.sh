#!/usr/bin/env bash
# Five clients on this machine, on loopback only, for trying the client without
# a network. Each runs in a folder of its own under a temporary directory, with
# its own peer (TCP) and overlay (UDP) ports and a "contact.dat" naming the
# other four. Clients c1 and c2 get a console each in two tmux panes; c3 to c5
# run in the background (without tmux, the script prints how to start c1 and
# c2 in terminals of your own). When both consoles have quit, the three are stopped
# with SIGTERM (which saves and ends them like a confirmed "q") and the
# directory is removed.
#
#   bash scripts/local_swarm.sh [--keep]
#     --keep   leave the temporary directory in place (its path is printed)
#
# TESSMAR names the client program (default: build/tessmar of this checkout).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
program=${TESSMAR:-$here/build/tessmar}
keep=0
for arg in "$@"; do
  case $arg in
    --keep) keep=1 ;;
    *) echo "usage: $0 [--keep]" >&2; exit 2 ;;
  esac
done
if [ ! -x "$program" ]; then
  echo "no client at $program: build it first (cmake -S . -B build -G Ninja && cmake --build build)" >&2
  exit 2
fi
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 2; }

count=5
root=$(mktemp -d "${TMPDIR:-/tmp}/tessmar-swarm.XXXXXX")
background=()

socket=tessmar-swarm-$$
session=swarm
swarm_tmux() { TMUX= tmux -L "$socket" "$@"; }

# Without tmux, c1 and c2 run in terminals of their own, and their folders
# stay until both have started and quit. A client holds the lock on
# "tessmar.lock" in its folder for as long as it runs (the first run below
# makes the file), and makes "log.txt" afresh after taking it (the first
# run's log is removed, so a log tells that a console was started).
console_mode=tmux
console_runs() { [ -e "$root/c$1/tessmar.lock" ] && ! flock -n "$root/c$1/tessmar.lock" true; }
console_started() { [ -e "$root/c$1/log.txt" ]; }
wait_for_consoles() {
  local i
  for i in 1 2; do
    if ! console_started "$i"; then
      echo "Waiting for c$i to start (cd $root/c$i && $program)."
      while ! console_started "$i"; do sleep 1; done
    fi
    console_runs "$i" || continue
    echo "Waiting for c$i to quit (\"q\" and \"y\" at its console)."
    flock "$root/c$i/tessmar.lock" true
  done
}

stop_all() {
  local pid
  # Ended before c1 or c2 quit (Ctrl-C): a running client keeps its folder.
  if [ "$console_mode" = terminals ] && { console_runs 1 || console_runs 2; }; then keep=1; fi
  # Consoles still open (the script itself was ended) end as on SIGTERM too.
  if command -v tmux >/dev/null && swarm_tmux has-session -t "$session" 2>/dev/null; then
    for pid in $(swarm_tmux list-panes -s -t "$session" -F '#{pane_pid}'); do kill -TERM "$pid" 2>/dev/null || true; done
    while swarm_tmux has-session -t "$session" 2>/dev/null; do sleep 1; done
  fi
  # The server leaves its socket behind.
  rm -f "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/$socket"
  for pid in "${background[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${background[@]}"; do wait "$pid" 2>/dev/null || true; done
  background=()
  if [ "$keep" = 1 ]; then echo "The clients' folders stay in $root"; else rm -rf "$root"; fi
}
trap stop_all EXIT
trap 'exit 130' INT TERM HUP

# Ten ports nobody uses now: five TCP doors, then five UDP ports.
read -r -a ports < <(python3 - "$count" <<'EOF'
import socket, sys
n = int(sys.argv[1])
held = []
for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
    for _ in range(n):
        s = socket.socket(socket.AF_INET, kind)
        s.bind(("127.0.0.1", 0))
        held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held))
EOF
)

# A first run in each folder writes its settings with the ports and the name,
# and shows the node ID ("g") that the others' contact files must hold.
ids=()
for ((i = 1; i <= count; i++)); do
  dir=$root/c$i
  mkdir -p "$dir"
  out=$(cd "$dir" && "$program" "port.${ports[i - 1]}" "uport.${ports[count + i - 1]}" "name.c$i" g -q </dev/null 2>&1)
  id=$(grep -oE 'ID: [0-9a-f]{32}' <<<"$out" | head -n 1 | cut -c5-)
  if [ -z "$id" ]; then
    echo "client c$i did not start:" >&2
    echo "$out" >&2
    exit 1
  fi
  ids+=("$id")
  rm -f "$dir/log.txt"
done

# contact.dat in each folder, naming the other clients: u32 count, then per
# node its 16-byte ID, its IPv4 address (the octets in network order), u16 UDP
# port and u8 failures; little-endian.
nodes=()
for ((i = 1; i <= count; i++)); do nodes+=("$root/c$i:${ids[i - 1]}:${ports[count + i - 1]}"); done
python3 - "${nodes[@]}" <<'EOF'
import struct, sys
nodes = [arg.rsplit(":", 2) for arg in sys.argv[1:]]
for folder, _, _ in nodes:
    others = [(node_id, port) for other, node_id, port in nodes if other != folder]
    with open(folder + "/contact.dat", "wb") as f:
        f.write(struct.pack("<I", len(others)))
        for node_id, port in others:
            f.write(bytes.fromhex(node_id) + bytes([127, 0, 0, 1]) + struct.pack("<HB", int(port), 0))
EOF

# Something for c1 to share: "a share" at its console.
mkdir -p "$root/c1/share"
head -c 30000000 /dev/urandom >"$root/c1/share/holiday video.bin"

start_background() {
  local i=$1
  (cd "$root/c$i" && exec "$program" -l </dev/null >out.txt 2>&1) &
  background+=("$!")
}

for ((i = 3; i <= count; i++)); do start_background "$i"; done

if ! command -v tmux >/dev/null; then
  console_mode=terminals
  echo "Clients c3 to c5 run in the background. Start c1 and c2 in two terminals:"
  echo "  cd $root/c1 && $program"
  echo "  cd $root/c2 && $program"
  read -r -p "Press Enter here once both have quit, to stop the other three. " _ || true
  # Enter, or the input's end, may come before c1 and c2 were started.
  wait_for_consoles
  exit 0
fi

# A tmux server of its own, so that this works inside tmux too. Each pane is
# the client itself, so the pane closes when the client ends.
swarm_tmux new-session -d -s "$session" -x 200 -y 50 -c "$root/c1" "$(printf %q "$program")"
swarm_tmux split-window -h -t "$session" -c "$root/c2" "$(printf %q "$program")"
swarm_tmux set-option -t "$session" pane-border-status top >/dev/null
swarm_tmux select-pane -t "$session:0.0" -T "c1  $root/c1"
swarm_tmux select-pane -t "$session:0.1" -T "c2  $root/c2"
swarm_tmux select-pane -t "$session:0.0"
echo "Left pane: client c1, right pane: client c2 (a click, or Ctrl-b and an arrow key, moves between them)."
echo "Leave each with \"q\" and \"y\"; once both have quit, the other three stop."
swarm_tmux set-option -t "$session" mouse on >/dev/null
swarm_tmux set-option -t "$session" status-right-length 90 >/dev/null
swarm_tmux set-option -t "$session" status-right "move: a click or Ctrl-b and an arrow | leave: q and y in each pane " >/dev/null
if [ -t 0 ] && [ -t 1 ]; then swarm_tmux attach -t "$session" || true; fi
if swarm_tmux has-session -t "$session" 2>/dev/null; then
  echo "The consoles run in tmux: tmux -L $socket attach -t $session"
  echo "Ctrl-C here stops all five clients."
fi
while swarm_tmux has-session -t "$session" 2>/dev/null; do sleep 1; done
