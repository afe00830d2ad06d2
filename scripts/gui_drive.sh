# Drives skyrelm-installer through the X server as a user would, for the demo
# and the GUI benchmarks. Sourced, not run:
#
#   . scripts/gui_drive.sh
#   gui_start_xvfb WORK              # a private Xvfb; sets DISPLAY and GUI_XVFB_PID
#   gui_display_usable               # true when $DISPLAY answers
#   GUI_TRACE=FILE GUI_PID=PID       # the program's SKYRELM_UI_TRACE file and pid
#   GUI_SHOTS=FOLDER                 # optional: each new page (or dialog) is shot there
#   GUI_DEBUG=1                      # optional: each page and dialog seen goes to stderr
#   GUI_POLL=SECONDS                 # optional: how often the waits look (default 0.04)
#   gui_wait_page TITLE [SECONDS] [DIALOG]
#   gui_wait_dialog CODE [SECONDS]
#   gui_click KIND LABEL [SECONDS]   # waits until the widget is there and enabled
#   gui_wait_log FILE TEXT [SECONDS]
#   gui_wait_exit [SECONDS]          # sets GUI_EXIT to the program's exit code
#   gui_stop_xvfb
#
# Where to click comes from the program's widget trace (core/widgets/butn.h,
# "Widget trace"): tab-separated `page`, `dialog` and `widget KIND LEFT TOP
# WIDTH HEIGHT ENABLED STATE LABEL` lines, window pixels from the top-left.
# Each wait fails (returns 1, with a line on stderr) when the program ends or
# the time runs out. Safe under set -e.

GUI_SHOT_COUNT=0
GUI_SHOT_KEY=""
GUI_STATE=""
GUI_SHOT_FILES=()
GUI_WINDOW=""
GUI_XVFB_PID=""

gui_display_usable() {
  [ -n "${DISPLAY:-}" ] || return 1
  if command -v xdpyinfo >/dev/null; then xdpyinfo >/dev/null 2>&1; else xdotool getdisplaygeometry >/dev/null 2>&1; fi
}

# An X server on a display number it picks itself (-displayfd), so it never
# collides with other Xvfb users on the machine.
gui_start_xvfb() {  # work_folder
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$1/xvfb.display" 2>"$1/xvfb.log" &
  GUI_XVFB_PID=$!
  local _
  for _ in $(seq 100); do
    [ -s "$1/xvfb.display" ] && break
    kill -0 "$GUI_XVFB_PID" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$1/xvfb.display" ]; then
    cat "$1/xvfb.log" >&2
    echo "gui_drive: Xvfb did not start" >&2
    return 1
  fi
  export DISPLAY=":$(head -n1 "$1/xvfb.display")"
}

gui_stop_xvfb() {
  [ -n "$GUI_XVFB_PID" ] || return 0
  kill "$GUI_XVFB_PID" 2>/dev/null || true
  wait "$GUI_XVFB_PID" 2>/dev/null || true
  GUI_XVFB_PID=""
}

gui_running() { kill -0 "$GUI_PID" 2>/dev/null && ! grep -q '^State:[[:space:]]*Z' "/proc/$GUI_PID/status" 2>/dev/null; }

# "PAGE<TAB>DIALOG" of the last frame written to the trace.
gui_state() {
  [ -f "$GUI_TRACE" ] || { printf '\t0\n'; return 0; }
  awk -F'\t' '$1 == "page" { p = $2 } $1 == "dialog" { d = $2 } END { printf "%s\t%s\n", p, d + 0 }' "$GUI_TRACE" 2>/dev/null || true
}

# The centre "X Y" of the first enabled widget of that kind whose label holds
# the text; nothing when there is none.
gui_widget() {  # kind label
  awk -F'\t' -v kind="$1" -v label="$2" '
    $1 == "widget" && $2 == kind && $7 == "1" && index($9, label) {
      printf "%d %d\n", $3 + $5 / 2, $4 + $6 / 2; exit
    }' "$GUI_TRACE" 2>/dev/null || true
}

gui_window() {
  if [ -z "$GUI_WINDOW" ]; then
    GUI_WINDOW=$(xdotool search --pid "$GUI_PID" --name '^Skyrelm-System$' 2>/dev/null | head -n1)
    [ -n "$GUI_WINDOW" ] || GUI_WINDOW=$(xdotool search --name '^Skyrelm-System$' 2>/dev/null | head -n1)
  fi
  [ -n "$GUI_WINDOW" ]
}

gui_shoot() {  # name
  [ -n "${GUI_SHOTS:-}" ] || return 0
  local file="$GUI_SHOTS/$1.png"
  if gui_window && import -window "$GUI_WINDOW" "$file" 2>/dev/null; then GUI_SHOT_FILES+=("$file"); return 0; fi
  import -window root "$file" 2>/dev/null && GUI_SHOT_FILES+=("$file")
}

# Notes the state in GUI_STATE, which the waits' conditions test (one
# reading of the trace per poll: a shot takes long enough for the program to
# move on), and shoots the page once per page and dialog the program shows.
gui_note_state() {
  local state
  state=$(gui_state)
  GUI_STATE=$state
  [ -n "${state%%$'\t'*}" ] || return 0
  [ "$state" != "$GUI_SHOT_KEY" ] || return 0
  GUI_SHOT_KEY=$state
  [ -z "${GUI_DEBUG:-}" ] || echo "gui_drive: state $(printf %s "$state" | tr "\t" " ") at $SECONDS s" >&2
  [ -n "${GUI_SHOTS:-}" ] || return 0
  # Let the new page draw once more before it is shot, and name the shot
  # after what is on screen then (short pages pass by quickly).
  sleep 0.15
  state=$(gui_state)
  [ -z "${state%%$'\t'*}" ] || GUI_SHOT_KEY=$state
  local page=${state%%$'\t'*} dialog=${state##*$'\t'} name
  name=$(printf '%s' "$page" | tr -c 'A-Za-z0-9' '_')
  [ "$dialog" = 0 ] || name="$name-dialog$dialog"
  GUI_SHOT_COUNT=$((GUI_SHOT_COUNT + 1))
  gui_shoot "$(printf '%02d' "$GUI_SHOT_COUNT")-$name"
  # A page that went by while it was shot may not be what the picture shows:
  # that shot goes, and the next look shoots the page that stands.
  if [ "$(gui_state)" != "$state" ] && ((${#GUI_SHOT_FILES[@]})); then
    rm -f "${GUI_SHOT_FILES[-1]}"
    unset 'GUI_SHOT_FILES[-1]'
    GUI_SHOT_COUNT=$((GUI_SHOT_COUNT - 1))
  fi
}

# Polls until the shell command succeeds, shooting each new page on the way.
gui_wait_for() {  # seconds what command...
  local seconds=$1 what=$2; shift 2
  local end=$((SECONDS + ${seconds%.*}))
  while :; do
    gui_note_state
    "$@" && return 0
    if ! gui_running; then echo "gui_drive: the installer ended while waiting for $what" >&2; return 1; fi
    if ((SECONDS >= end)); then echo "gui_drive: no $what within $seconds s (now: $(gui_state | tr '\t' ' '))" >&2; return 1; fi
    sleep "${GUI_POLL:-0.04}"
  done
}

gui_is_state() { [ "$GUI_STATE" = "$1" ]; }
gui_wait_page() {  # title [seconds] [dialog]
  gui_wait_for "${2:-30}" "page '$1'" gui_is_state "$1"$'\t'"${3:-0}"
}
gui_has_dialog() { [ "${GUI_STATE##*$'\t'}" = "$1" ]; }
gui_wait_dialog() {  # code [seconds]
  gui_wait_for "${2:-30}" "dialog $1" gui_has_dialog "$1"
}
gui_has_widget() { [ -n "$(gui_widget "$1" "$2")" ]; }

gui_click() {  # kind label [seconds]
  gui_wait_for "${3:-30}" "$1 '$2'" gui_has_widget "$1" "$2" || return 1
  gui_window || { echo "gui_drive: no window named Skyrelm-System" >&2; return 1; }
  local at
  at=$(gui_widget "$1" "$2")
  xdotool mousemove --window "$GUI_WINDOW" ${at% *} ${at#* } click 1
}

gui_log_has() { grep -qF -- "$2" "$1" 2>/dev/null; }
gui_wait_log() {  # file text [seconds]
  gui_wait_for "${3:-30}" "'$2' in the log" gui_log_has "$1" "$2"
}

gui_wait_exit() {  # [seconds]
  local end=$((SECONDS + ${1:-20}))
  while gui_running && ((SECONDS < end)); do sleep 0.05; done
  if gui_running; then
    echo "gui_drive: the installer did not end; killing it" >&2
    kill -KILL "$GUI_PID" 2>/dev/null || true
  fi
  GUI_EXIT=0
  wait "$GUI_PID" 2>/dev/null || GUI_EXIT=$?
}
