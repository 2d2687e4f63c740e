#!/bin/sh
# A section 1 manual page made from a program's --help by help2man:
#
#   man1.sh HELP2MAN PROGRAM VERSION "what it is" OUTPUT
#
# help2man fills every indented block into one paragraph; the lines of an
# "Examples:" block are one command each, so they are kept as lines.
set -e
help2man=$1 program=$2 version=$3 what=$4 out=$5
# The pages are English whatever language the build runs in.
env -u LANGUAGE LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen "$help2man" --no-info --no-discard-stderr --section=1 --version-string="$version" \
  --name="$what" --output="$out" "$program"
perl -0pi -e 's/^(\.SH EXAMPLES\n\.IP\n)(.*?)(?=^\.(?:PP|SH|IP|TP)\b|\z)/$1.nf\n$2.fi\n/ms' "$out"
