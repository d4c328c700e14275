#!/bin/sh
# Stands in for tmux: records each argument vector in $FAKE_TMUX_LOG (one line a
# call), answers has-session with "no such session" and, when asked, makes
# new-session slow so that a test can catch the daemon while it provisions.
printf '%s\n' "$*" >> "$FAKE_TMUX_LOG"
case "$1" in
  has-session) exit 1 ;;
  new-session) [ -n "$FAKE_TMUX_SLEEP" ] && sleep "$FAKE_TMUX_SLEEP"; exit 0 ;;
esac
exit 0
