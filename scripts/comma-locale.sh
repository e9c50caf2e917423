#!/usr/bin/env bash
# Makes sure a locale with a comma as decimal separator exists for the locale tests:
#   scripts/comma-locale.sh DIR
# When none is installed, builds de_DE.UTF-8 into DIR with localedef (no root needed; the
# tests find it through LOCPATH=DIR). Needs the locale sources of Debian's `locales`
# package. Always exits 0: the tests themselves say when no such locale can be had.
set -uo pipefail
DIR=${1:?usage: comma-locale.sh DIR}

for loc in de_DE.UTF-8 de_DE.utf8 fr_FR.UTF-8 fr_FR.utf8 nl_NL.UTF-8 ru_RU.UTF-8; do
  if [[ $(LC_ALL=$loc locale decimal_point 2>/dev/null) == "," ]]; then
    echo "comma-locale: $loc is installed"
    exit 0
  fi
done
if [[ $(LOCPATH=$DIR LC_ALL=de_DE.UTF-8 locale decimal_point 2>/dev/null) == "," ]]; then
  echo "comma-locale: de_DE.UTF-8 already built in $DIR"
  exit 0
fi
if ! command -v localedef >/dev/null || [[ ! -e /usr/share/i18n/locales/de_DE ]]; then
  echo "comma-locale: no comma-decimal locale and no locale sources (Debian package locales)"
  exit 0
fi
mkdir -p "$DIR"
# localedef answers 1 for mere warnings: the built locale itself is the check.
localedef -c -i de_DE -f UTF-8 "$DIR/de_DE.UTF-8" >"$DIR/localedef.log" 2>&1
if [[ $(LOCPATH=$DIR LC_ALL=de_DE.UTF-8 locale decimal_point 2>/dev/null) == "," ]]; then
  echo "comma-locale: built de_DE.UTF-8 in $DIR"
else
  echo "comma-locale: localedef failed, see $DIR/localedef.log"
fi
exit 0
