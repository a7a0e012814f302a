#!/bin/sh
# Starts Mervo Startup from a copy that belongs to the user.
#
# The launcher works on its own directory: it writes startup.ini, mervo.db and
# diagnostic.log there and unpacks the billing program and its modules next to
# itself. The installed copy (../lib/mervo-startup/ beside this script) is not
# writable by users, so each user runs a copy in
#   ${XDG_DATA_HOME:-~/.local/share}/mervo-startup/app/
# which this script creates on first use and refreshes from the installed
# program and root.cer whenever those differ (after a package upgrade).
# MERVO_APP_DIR chooses another directory.
set -eu

here=$(dirname "$(readlink -f "$0")")
shipped=$here/../lib/mervo-startup

data=${XDG_DATA_HOME:-}
case $data in
  /*) ;;
  *) data=${HOME:?}/.local/share ;;
esac
app=${MERVO_APP_DIR:-$data/mervo-startup/app}

mkdir -p "$app"
for file in mervo-startup root.cer; do
  if ! cmp -s "$shipped/$file" "$app/$file"; then
    # Replaced in one step, so a launcher that is running keeps its file.
    cp "$shipped/$file" "$app/.$file.new"
    mv -f "$app/.$file.new" "$app/$file"
  fi
done
exec "$app/mervo-startup"
