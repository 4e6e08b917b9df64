#!/usr/bin/env bash
# The man pages: each renders with man --warnings without a warning, at a
# wide and a narrow terminal, has the sections a reader looks for, a NAME
# line that mandb can index, and is installed as it is in the sources.
# Each names every option, environment variable and address form that its
# program's --help names.
# usage: man_test.sh MAN_SOURCE_DIR COMPRESSED_DIR PAGE=PROGRAM...
. "$(dirname "$0")/lib.sh"
sources=$1 compressed=$2
shift 2

for page_and_program in "$@"; do
  page=${page_and_program%%=*}
  program=${page_and_program#*=}
  source=$sources/$page.1
  [ -f "$source" ] || fail "no man page $source"
  for width in 80 60; do
    LC_ALL=C.UTF-8 MANWIDTH=$width man --warnings -E UTF-8 -l "$source" >"$scratch/$page.txt" 2>"$scratch/$page.err" ||
      fail "man -l $page.1 ended with $?: $(cat "$scratch/$page.err")"
    [ ! -s "$scratch/$page.err" ] || fail "man --warnings on $page.1 at $width columns: $(cat "$scratch/$page.err")"
  done
  sections="NAME SYNOPSIS DESCRIPTION EXIT.STATUS EXAMPLES SEE.ALSO"
  [ "$page" = teplota ] && sections="$sections ENVIRONMENT KEYS FILES SERVICE"
  for section in $sections; do
    grep -q "^${section}\$" "$scratch/$page.txt" || fail "$page.1 has no section ${section//./ }"
  done
  whatis_line=$(lexgrog "$source") || fail "lexgrog cannot read the NAME of $page.1: $whatis_line"
  expect_contains "the NAME line of $page.1" "\"$page - " "$whatis_line"
  zcmp -s "$compressed/$page.1.gz" "$source" || fail "$compressed/$page.1.gz is not $page.1"

  help=$("$program" --help) || fail "$program --help ended with $?"
  for name in $(echo "$help" | grep -oE -- '(^|[ ,[])--?[a-zA-Z][a-zA-Z-]*|TEPLOTA_[A-Z0-9]+|[a-z0-9]+://' |
                sed 's/^[ ,[]//' | sort -u); do
    grep -qF -- "$name" "$scratch/$page.txt" || fail "$page.1 does not name $name, which $page --help names"
  done
done
