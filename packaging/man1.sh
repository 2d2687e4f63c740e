#!/bin/sh
# A section 1 manual page made from a program's --help by help2man:
#
#   man1.sh HELP2MAN PROGRAM VERSION "what it is" OUTPUT [LANGUAGE LOCALE]
#
# With LANGUAGE (ru) and its LOCALE (ru_RU.UTF-8) the page is made from the
# --help in that language, with help2man's own headings in it too.
# help2man fills every indented block into one paragraph; the lines of an
# "Examples:" block are one command each, so they are kept as lines.
set -e
help2man=$1 program=$2 version=$3 what=$4 out=$5 language=${6:-} locale=${7:-C.UTF-8}
if [ -z "$language" ]; then
  # The pages are English whatever language the build runs in.
  env -u LANGUAGE LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen "$help2man" --no-info --no-discard-stderr --section=1 \
    --version-string="$version" --name="$what" --output="$out" "$program"
else
  # PERL_UNICODE=A: help2man takes the name as UTF-8 text, not as bytes.
  LANGUAGE=$language LC_ALL=$locale PERL_UNICODE=A QT_QPA_PLATFORM=offscreen "$help2man" --locale="$locale" --no-info \
    --no-discard-stderr --section=1 --version-string="$version" --name="$what" --output="$out" "$program"
fi
perl -0pi -e 's/^(\.SH (?:EXAMPLES|ПРИМЕРЫ)\n\.IP\n)(.*?)(?=^\.(?:PP|SH|IP|TP)\b|\z)/$1.nf\n$2.fi\n/ms' "$out"
