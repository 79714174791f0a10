#!/usr/bin/env bash
# Runs a test command as an unprivileged user, for the cases that depend on who runs them
# (file owners, administrator rights). Run as root (as CI is), it switches to USER; run by anyone
# else, the test itself already ran unprivileged and this one is skipped (status 77). Skipped too
# where USER cannot reach a path among the arguments (a build tree in a folder closed to others).
#
#   as_user.sh USER COMMAND [ARGS...]
set -euo pipefail
user=$1
shift
if [ "$(id -u)" -ne 0 ]; then
  echo "as_user: already unprivileged (user $(id -un)); the test's own run covered this"
  exit 77
fi
for argument in "$@"; do
  case "$argument" in
    /*)
      if ! runuser -u "$user" -- test -e "$argument"; then
        echo "as_user: $user cannot reach $argument (a folder above it is closed to others); skipped"
        exit 77
      fi
      ;;
  esac
done
cd /tmp
exec runuser -u "$user" -- env HOME=/tmp "$@"
