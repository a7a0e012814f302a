#!/usr/bin/env bash
# Fills in mervo-update.conf.in beside this file:
#
#   dist/nginx/make-conf.sh OUT RUN_DIR LISTEN UPSTREAM_PORT RELEASE_DIR \
#       [WORKER_CONNECTIONS] [ARCHIVE_EXTRA]
#
# OUT: the configuration written; RUN_DIR: where nginx keeps its pid file,
# logs and temporary files (absolute); LISTEN: address:port for the
# launchers (127.0.0.1:10443); UPSTREAM_PORT: the update server's port on
# 127.0.0.1; RELEASE_DIR: the update server's --root (absolute);
# WORKER_CONNECTIONS (default 1024); ARCHIVE_EXTRA: directives added to the
# archive locations (such as "limit_rate 100k;"). The certificate and key
# are the demo's of dist/pki/; CERT, KEY and ROOT_CERT in the environment
# name others.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pki=$(cd "$here/../pki" && pwd)
out=$1 run=$2 listen=$3 upstream=$4 release=$5
connections=${6:-1024}
extra=${7:-}
for value in "$run" "$release"; do
  [[ $value == /* ]] || { echo "make-conf.sh: $value is no absolute path" >&2; exit 2; }
done
mkdir -p "$run"
sed -e "s|{{USER}}|$(id -un)|" \
  -e "s|{{WORKER_CONNECTIONS}}|$connections|" \
  -e "s|{{WORKER_NOFILE}}|$((connections * 2 + 64))|" \
  -e "s|{{RUN_DIR}}|$run|g" \
  -e "s|{{LISTEN}}|$listen|" \
  -e "s|{{UPSTREAM_PORT}}|$upstream|" \
  -e "s|{{RELEASE_DIR}}|$release|g" \
  -e "s|{{CERT}}|${CERT:-$pki/server.cer}|" \
  -e "s|{{KEY}}|${KEY:-$pki/server.key}|" \
  -e "s|{{ROOT_CERT}}|${ROOT_CERT:-$pki/root.cer}|" \
  -e "s|{{ARCHIVE_EXTRA}}|$extra|" \
  "$here/mervo-update.conf.in" >"$out"
