#!/usr/bin/env bash
# Writes the launcher's manual page (gzip-compressed roff) from its --help,
# which is laid out as a manual page already: section names flush left,
# subsections at three spaces, option lines at seven, their text at fourteen;
# the synopsis and the examples keep one command a line (unfilled).
# usage: kxprof_man.sh <output.1.gz> <version> <command that runs kxprof...>
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/script_support.sh" || exit 1
out=$1 version=$2
shift 2
help=$("$@" --help)
{
  echo ".TH KXPROF 1 \"\" \"openclwrapper $version\" \"User Commands\""
  awk '
    function roff(text) {
      gsub(/\\/, "\\e", text); gsub(/-/, "\\-", text)
      if (text ~ /^[.'"'"']/) text = "\\&" text
      return text
    }
    /^$/ { blank = 1; next }
    /^[A-Z][A-Z ]*$/ {
      if (section ~ /SYNOPSIS|EXAMPLES/) print ".fi"
      print ".SH " $0; section = $0; blank = 0
      if (section ~ /SYNOPSIS|EXAMPLES/) print ".nf"
      next
    }
    /^   [^ ]/ { sub(/^ +/, ""); print ".SS " roff($0); blank = 0; next }
    /^       [^ ]/ {
      sub(/^ +/, "")
      if ($0 ~ /^-/) { print ".TP"; print "\\fB" roff($0) "\\fR" }
      else { if (blank) print ".PP"; print roff($0) }
      blank = 0; next
    }
    { sub(/^ +/, ""); print roff($0); blank = 0 }
  ' <<<"$help"
} | gzip -9n >"$out"
