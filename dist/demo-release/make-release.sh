#!/bin/sh
# Rebuilds the demo release archives from src/: the main application
# (Mervo.exe, executable) and the REPORT module. Fixed time stamps, time zone
# and no extra attributes make the archives the same on every rebuild.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
export TZ=UTC
find src -type f -exec touch -t 202512010000 {} +
chmod 755 src/main/Mervo.exe
chmod 644 src/report/report-template.txt
rm -f mervo-main-1.0.0.zip report-1.0.0.zip
# -X leaves out the extra fields (owner ids, extended times); the Unix mode,
# executable bit included, stays in the central directory.
(cd src/main && zip -q -X ../../mervo-main-1.0.0.zip Mervo.exe)
(cd src/report && zip -q -X ../../report-1.0.0.zip report-template.txt)
echo "built mervo-main-1.0.0.zip and report-1.0.0.zip"
