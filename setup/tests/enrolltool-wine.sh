#!/usr/bin/env bash
# enrolltool.exe under wine against fixture IDE installations: a throwaway wine prefix, the
# IDE versions' registry keys made with `wine reg add`, their INI, EnvOptions.proj,
# featuredfiles.xml and DataExplore.exe.config files inside the prefix's drive; the program
# run with each command line under BoxWatch.exe (which answers the message boxes and records
# them); the registry read back with `wine reg export` and the files as they are, compared
# with the golden files in setup/tests/golden.
#
#   enrolltool-wine.sh --wine WINE --enrolltool EXE --boxwatch EXE --assemblytool EXE
#                      --loader DLL --loader-plain DLL --golden DIR [--update]
#
# --update rewrites the golden files from this run (read the diff before committing it).
set -euo pipefail

UPDATE=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --wine) WINE=$2; shift ;;
    --enrolltool) ENROLLTOOL=$2; shift ;;
    --boxwatch) BOXWATCH=$2; shift ;;
    --assemblytool) ASSEMBLYTOOL=$2; shift ;;
    --loader) LOADER=$2; shift ;;
    --loader-plain) LOADER_PLAIN=$2; shift ;;
    --golden) GOLDEN=$2; shift ;;
    --update) UPDATE=1 ;;
    *) echo "enrolltool-wine.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
[[ $WINE == */* ]] || WINE=$(command -v "$WINE")
WINESERVER=$(dirname "$WINE")/wineserver
[[ -x $WINESERVER ]] || WINESERVER=$(command -v wineserver)

WORK=$(mktemp -d "${TMPDIR:-/tmp}/enrolltool-wine.XXXXXX")
export WINEPREFIX=$WORK/prefix WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Wine takes the command lines and the file names below as UTF-8.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
cleanup() {
  "$WINESERVER" -k 2>/dev/null || true
  "$WINESERVER" -w 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

FAILURES=()
retry() { "$@" || "$@" || "$@"; }
fail() { echo "FAIL: $*" >&2; FAILURES+=("$1"); }
w() { "$WINE" "$@" </dev/null; }

timeout 300 "$WINE" wineboot --init </dev/null >"$WORK/wineboot.log" 2>&1 ||
  { cat "$WORK/wineboot.log"; echo "wineboot --init failed" >&2; exit 1; }
# Windows without a display: the null driver still creates them, so the boxes can be
# found and answered.
retry w reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null

C=$WINEPREFIX/drive_c
USERDIR=$(find "$C/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -1)
APPDATA=$USERDIR/AppData/Roaming
[[ -d $APPDATA ]] || { echo "no application-data folder in the prefix" >&2; exit 1; }

IDES=(9 10 11 12 16 20 21 26 27 29)
# The setup program and the SDK in folders with blanks, as they usually are.
SETUP_WIN='C:\Program Files\Brenlow Setup'
SETUP=$C/Program\ Files/Brenlow\ Setup
SDK=$C/Program\ Files/Microsoft.NET/SDK/v2.0
PRODUCT='C:\Brenlow\PgDriver\'

# The IDE's key below Software (the setup program's table, kept apart on purpose).
ide_key() {
  local n=$1
  if ((n <= 11)); then echo "Borland\\BDS\\$((n - 6)).0"
  elif ((n <= 14)); then echo "CodeGear\\BDS\\$((n == 12 ? 6 : 7)).0"
  elif ((n <= 19)); then echo "Embarcadero\\BDS\\$((n - 7)).0"
  else echo "Embarcadero\\BDS\\$((n - 6)).0"; fi
}
dbx_key() { if (($1 == 9)); then echo 'Borland\DBExpress'; else echo "$(ide_key "$1")\\DBExpress"; fi; }
unix() { local p=${1//\\//}; echo "$C/${p#C:/}"; }
crlf() { sed 's/$/\r/'; }

# ---- the fixture -------------------------------------------------------------------------
platforms_of() {  # the platforms of an IDE number (none for the one-group IDEs)
  local n=$1 p=(WIN32 WIN64)
  ((n <= 26)) && p+=(OSX32)
  ((n >= 26)) && p+=(OSX64 LINUX64)
  ((n >= 28)) && p+=(OSXARM64)
  echo "${p[@]}"
}

env_options() {  # the EnvOptions.proj of IDE number n
  local n=$1 word lib
  echo '<?xml version="1.0" encoding="utf-8"?>'
  echo '<Project xmlns="http://schemas.microsoft.com/developer/msbuild/2003">'
  if ((n < 16)); then
    lib=$([[ $n -lt 15 ]] && echo Win32LibraryPath || echo DelphiLibraryPath)
    echo '  <PropertyGroup>'
    echo "    <$lib>\$(BDSLIB)\\\$(Platform)\\release;C:\\Other\\Lib</$lib>"
    echo '    <CBuilderLibraryPath>$(BDSLIB)\$(Platform)\release</CBuilderLibraryPath>'
    echo '    <CBuilderIncludePath></CBuilderIncludePath>'
    echo '  </PropertyGroup>'
  else
    for word in $(platforms_of "$n"); do
      local extra=
      # Entries that are the product's folders in another form, or only end with one.
      [[ $n == 20 && $word == WIN32 ]] && extra=";C:\\Brenlow\\PgDriver\\Bin\\Delphi20\\Win32\\"
      [[ $n == 21 && $word == WIN64 ]] && extra=";c:\\brenlow\\pgdriver\\lib\\delphi21\\win64;C:\\Other;C:\\Brenlow\\PgDriver\\Lib\\Delphi21\\Win64"
      [[ $n == 29 && $word == WIN32 ]] && extra=";\\\\?\\C:\\Brenlow\\PgDriver\\Lib\\Delphi29\\Win32"
      echo "  <PropertyGroup Condition=\"'\$(Platform)'=='${word,,}'\">"
      echo "    <DelphiLibraryPath>\$(BDSLIB)\\\$(Platform)\\release$extra</DelphiLibraryPath>"
      echo "    <CBuilderLibraryPath>\$(BDSLIB)\\\$(Platform)\\release;</CBuilderLibraryPath>"
      # The Win64 group of IDE 16 has no include path.
      [[ $n == 16 && $word == WIN64 ]] || echo '    <CBuilderIncludePath>$(BDSINCLUDE)</CBuilderIncludePath>'
      echo '  </PropertyGroup>'
    done
  fi
  echo '</Project>'
}

featured_files() {
  echo '<?xml version="1.0" encoding="utf-8"?>'
  echo '<Features>'
  echo '  <Feature>'
  echo '    <Title>Another product</Title>'
  echo '      <DeployFile LocalName="C:\Other\other.dll" Class="DependencyModule">'
  echo '        <Platform Name="Win32"/>'
  echo '      </DeployFile>'
  echo '  </Feature>'
  echo '</Features>'
  echo '<!-- kept after the list -->'
}

data_explore() {  # DataExplore.exe.config of IDE number n
  local n=$1
  echo '<?xml version="1.0" encoding="utf-8"?>'
  echo '<configuration>'
  echo '  <MetaDataDialects>'
  echo '      <Dialect ProductName="Other" DialectType="Other.Writer,Other"/>'
  if [[ $n == 12 ]]; then  # two lines of an older release
    echo '      <Dialect ProductName="BrenlowPostgreSQL" DialectType="Old.One"/>'
    echo '      <Dialect ProductName="BrenlowPostgreSQL" DialectType="Old.Two"/>'
  fi
  # A product line without its "/>": the file is left alone.
  [[ $n == 21 ]] && echo '      <Dialect ProductName="BrenlowPostgreSQL" DialectType="Broken"></Dialect>'
  echo '    </MetaDataDialects>'
  echo '</configuration>'
}

make_fixture() {
  local cmd=$C/Tools/fixture.cmd n k root
  mkdir -p "$C/Tools" "$SETUP"
  # Where an unquoted "C:\Program Files\..." command line would start instead.
  cp "$ASSEMBLYTOOL" "$C/Program.exe"
  cp "$BOXWATCH" "$C/Tools/BoxWatch.exe"
  cp "$ENROLLTOOL" "$SETUP/enrolltool.exe"
  cp "$ASSEMBLYTOOL" "$SETUP/KyGacUtil.exe"
  : >"$cmd"
  # Wine now and then fails to start a program: each entry is tried up to three times.
  add() { printf 'reg add %s /f >nul || reg add %s /f >nul || reg add %s /f\r\n' "$*" "$*" "$*" >>"$cmd"; }
  for n in "${IDES[@]}"; do
    k="HKCU\\Software\\$(ide_key "$n")"
    root="C:\\IDE\\D$n\\\\"  # a trailing backslash before the quotation mark is doubled
    [[ $n == 20 ]] && root='C:\IDE\D20'  # recorded without its trailing backslash
    add "\"HKLM\\Software\\$(ide_key "$n")\" /v RootDir /d \"$root\" /reg:32"
    mkdir -p "$(unix "C:\\IDE\\D$n\\Bin")"
    if ((n < 16)); then
      add "\"$k\\Library\" /v \"Search Path\" /d \"\$(BDSLIB)\\\$(Platform)\\release;C:\\Other\\Lib\""
      ((n >= 11)) && add "\"$k\\C++\\Paths\" /v LibraryPath /d \"C:\\Other\\Lib\"" &&
        add "\"$k\\C++\\Paths\" /v IncludePath /d \"C:\\Other\\Include\""
    else
      local p
      for p in $(platforms_of "$n"); do
        p=${p/WIN/Win}; p=${p/LINUX/Linux}
        add "\"$k\\Library\\$p\" /v \"Search Path\" /d \"\$(BDSLIB)\\\$(Platform)\\release;;C:\\Other\\Lib\""
        [[ $p == Win32 || $p == Win64 || $p == OSX32 ]] &&
          add "\"$k\\C++\\Paths\\$p\" /v LibraryPath /d \"C:\\Other\\Lib\"" &&
          add "\"$k\\C++\\Paths\\$p\" /v IncludePath /d \"C:\\Other\\Include\""
      done
    fi
    if ((n >= 12)); then
      local pk=Known\ Packages ver=${n}0
      [[ $n == 21 ]] && pk='Known Appmethod Packages' && add "\"$k\\Personalities\" /ve /d \"appmethod\""
      add "\"$k\\$pk\" /v \"C:\\IDE\\D$n\\Bin\\dclOther$ver.bpl\" /d \"Another package\""
      add "\"$k\\Disabled Packages\" /v \"C:\\Old\\Bin\\dclKept$ver.bpl\" /d \"Kept disabled\""
      if [[ $n == 27 ]]; then  # the package of an older release, in another folder
        add "\"$k\\$pk\" /v \"D:\\Elsewhere\\DbxBrenlowPostgreSQLDriver$ver.bpl\" /d \"old\""
        add "\"$k\\Disabled Packages\" /v \"D:\\Elsewhere\\dbxbrenlowpostgresqldriver$ver.BPL\" /d \"old\""
      fi
    fi
    local dk="HKCU\\Software\\$(dbx_key "$n")" ini="C:\\IDE\\D$n"
    add "\"$dk\" /v \"Driver Registry File\" /d \"$ini\\dbxdrivers.ini\""
    add "\"$dk\" /v \"Connection Registry File\" /d \"$ini\\dbxconnections.ini\""
    # IDE 27 records files that do not exist yet; IDE 26 has no connection file.
    if [[ $n != 27 ]]; then
      printf '[Installed Drivers]\r\nDataSnap=1\r\n\r\n[DataSnap]\r\nDriverName=DataSnap\r\n' >"$(unix "$ini\\dbxdrivers.ini")"
      [[ $n == 26 ]] ||
        printf '[IBConnection]\r\nDriverName=Interbase\r\n' >"$(unix "$ini\\dbxconnections.ini")"
    fi
    ((n >= 11)) && data_explore "$n" | crlf >"$(unix "C:\\IDE\\D$n\\Bin\\DataExplore.exe.config")"
    if ((n >= 16)); then
      mkdir -p "$(unix "C:\\IDE\\D$n\\ObjRepos\\en\\Deploy")"
      # IDE 26's list has LF line ends.
      if [[ $n == 26 ]]; then featured_files; else featured_files | crlf; fi \
        >"$(unix "C:\\IDE\\D$n\\ObjRepos\\en\\Deploy\\featuredfiles.xml")"
    fi
    if ((n >= 11)); then
      local env=$APPDATA/${k#HKCU\\Software\\}
      mkdir -p "${env//\\//}"
      env_options "$n" | crlf >"${env//\\//}/EnvOptions.proj"
    fi
  done
  # A deployment list and a data explorer file in the drive root, where an IDE without a
  # root folder would point: they stay as they are.
  mkdir -p "$C/ObjRepos/en/Deploy" "$C/Bin"
  featured_files | crlf >"$C/ObjRepos/en/Deploy/featuredfiles.xml"
  data_explore 0 | crlf >"$C/Bin/DataExplore.exe.config"
  add "HKCU\\Software\\FixtureMade /v done /d 1"
  # The last entry shows that the whole script ran (`reg query` fails while it is missing).
  local try
  for try in 1 2 3; do
    w cmd /c 'C:\Tools\fixture.cmd' >/dev/null 2>&1 || true
    w reg query 'HKCU\Software\FixtureMade' /v done >/dev/null 2>&1 && break
  done
  retry w reg delete 'HKCU\Software\FixtureMade' /f >/dev/null
}

# The product's files: the loader in each IDE's Bin folder below the product root, also for
# the IDE versions that are not installed.
make_product() {
  local root=$1 n
  for n in 11 12 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29; do
    mkdir -p "$(unix "${root}Bin\\Delphi$n")"
    cp "$LOADER" "$(unix "${root}Bin\\Delphi$n\\Brenlow.Pelquin.DriverLoader.dll")"
  done
}

# ---- state: snapshot, reset, dump ------------------------------------------------------------
stop_wine() { "$WINESERVER" -k 2>/dev/null || true; "$WINESERVER" -w 2>/dev/null || true; }
snapshot() {
  stop_wine
  mkdir -p "$WORK/snap"
  cp "$WINEPREFIX"/*.reg "$WORK/snap/"
  tar -C "$WINEPREFIX" -cf "$WORK/snap/files.tar" drive_c/IDE drive_c/ObjRepos drive_c/Bin drive_c/Brenlow "${SETUP#"$WINEPREFIX"/}" drive_c/Program.exe drive_c/Tools \
    "${APPDATA#"$WINEPREFIX"/}"
}
reset() {
  stop_wine
  cp "$WORK/snap"/*.reg "$WINEPREFIX/"
  rm -rf "$C/IDE" "$C/ObjRepos" "$C/Bin" "$C/Brenlow" "$C/Program Files/Brenlow Setup" "$C/Program.exe" "$C/calls.log" \
    "$C/Tools" "$C/R&D" "$C/Prodüct" "$C/Program Files/Microsoft.NET/SDK" "$APPDATA"/{Borland,CodeGear,Embarcadero}
  tar -C "$WINEPREFIX" -xf "$WORK/snap/files.tar"
}

dump() {  # the registry keys and files the setup program may touch, as text
  local k
  for k in Borland CodeGear Embarcadero; do
    rm -f "$C/Tools/export.reg"
    local try
    for try in 1 2 3; do
      w reg export "HKCU\\Software\\$k" 'C:\Tools\export.reg' /y >/dev/null 2>&1 && break
    done
    if [[ -f $C/Tools/export.reg ]]; then
      iconv -f UTF-16 -t UTF-8 "$C/Tools/export.reg" | tr -d '\r' | grep -v '^Windows Registry Editor'
    else
      echo "(reg export of HKCU\\Software\\$k failed)"
    fi
  done
  local f
  while IFS= read -r f; do
    f_shown=${f#"$WINEPREFIX"/}
    echo "--- ${f_shown/#"${USERDIR#"$WINEPREFIX"/}"/drive_c/users/USER}"
    sed 's/\r$/\\r/' "$f"
    [[ -z $(tail -c1 "$f") ]] || echo '\ (no line break at the end)'
  done < <(find "$C/IDE" "$C/ObjRepos" "$C/Bin" "$APPDATA"/{Borland,CodeGear,Embarcadero} -type f 2>/dev/null | LC_ALL=C sort)
}

# run NAME ARGS...: enrolltool.exe with ARGS under BoxWatch; boxes and exit code go to
# $WORK/NAME.boxes
run() {
  local name=$1
  shift
  local try
  for try in 1 2; do  # wine now and then fails to start a program at all
    rm -f "$C/Tools/boxes.log"
    w "$C/Tools/BoxWatch.exe" 'C:\Tools\boxes.log' "$SETUP_WIN\\enrolltool.exe" "$@" >/dev/null 2>&1 || true
    [[ -s $C/Tools/boxes.log ]] && break
  done
  cp "$C/Tools/boxes.log" "$WORK/$name.boxes" 2>/dev/null || echo "no BoxWatch log" >"$WORK/$name.boxes"
}
calls() {
  cat "$SETUP/calls.log" "$SDK/Bin/calls.log" 2>/dev/null || true
  [[ -f $C/calls.log ]] && sed 's/^/started C:\\Program.exe: /' "$C/calls.log"
  true
}

# check NAME FILE: FILE against golden/NAME
check() {
  local name=$1 file=$2
  if [[ $UPDATE == 1 ]]; then
    cp "$file" "$GOLDEN/$name"
  elif ! diff -u "$GOLDEN/$name" "$file" >"$WORK/$name.diff"; then
    fail "$name" "differs from golden/$name:"
    head -60 "$WORK/$name.diff" >&2
  fi
}
# same NAME A B: the two states must be equal
same() {
  if ! diff -u "$2" "$3" >"$WORK/$1.diff"; then
    fail "$1"
    head -40 "$WORK/$1.diff" >&2
  fi
}
# changes A B: what B changed against A, as a diff without its file names
changes() { diff -U2 "$1" "$2" | tail -n +3 || true; }

# ---- the runs ----------------------------------------------------------------------------
make_fixture
make_product "$PRODUCT"
snapshot
dump >"$WORK/fixture.txt"
check fixture.txt "$WORK/fixture.txt"

echo "install, reinstall, uninstall"
run install /install 1 "$PRODUCT"
dump >"$WORK/install.txt"
check install.txt "$WORK/install.txt"
check install.boxes "$WORK/install.boxes"
run install2 /install 1 "$PRODUCT"
dump >"$WORK/install2.txt"
same install-twice "$WORK/install.txt" "$WORK/install2.txt"
run uninstall /uninstall 1 "$PRODUCT"
dump >"$WORK/uninstall.txt"
changes "$WORK/fixture.txt" "$WORK/uninstall.txt" >"$WORK/uninstall.diff"
check uninstall.diff "$WORK/uninstall.diff"
cat "$WORK/install.boxes" "$WORK/install2.boxes" "$WORK/uninstall.boxes" >"$WORK/runs.boxes"
calls >"$WORK/kygacutil.calls"
check kygacutil.calls "$WORK/kygacutil.calls"

echo "root without its backslash, a fourth argument"
reset
run noslash /install 1 "${PRODUCT%\\}" extra
dump >"$WORK/noslash.txt"
same root-without-backslash "$WORK/install.txt" "$WORK/noslash.txt"

echo "flags 0: only the search paths"
reset
run flags0 /install 0 "$PRODUCT"
dump >"$WORK/flags0.txt"
changes "$WORK/fixture.txt" "$WORK/flags0.txt" >"$WORK/flags0.diff"
check flags0.diff "$WORK/flags0.diff"

echo "a search path of another type: reported for that IDE, the others go on"
reset
retry w reg add 'HKCU\Software\Borland\BDS\4.0\Library' /v 'Search Path' /t REG_DWORD /d 7 /f >/dev/null
run badtype /install 0 "$PRODUCT"
dump >"$WORK/badtype.txt"
changes "$WORK/flags0.txt" "$WORK/badtype.txt" >"$WORK/badtype.diff"
check badtype.diff "$WORK/badtype.diff"
check badtype.boxes "$WORK/badtype.boxes"

echo "refused command lines"
reset
: >"$WORK/refused.all"
refused() {
  run refused "$@"
  { printf '>'; printf ' [%s]' "$@"; echo; cat "$WORK/refused.boxes"; } >>"$WORK/refused.all"
}
refused /install 1
refused /INSTALL 1 "$PRODUCT"
refused install 1 "$PRODUCT"
refused /Uninstall 1 "$PRODUCT"
refused /install 1 'C:\A;B\'
refused /install 1 'C:\A"B\'
refused /install 1 ''
dump >"$WORK/refused.txt"
same refused-changes-nothing "$WORK/fixture.txt" "$WORK/refused.txt"
check refused.boxes "$WORK/refused.all"

echo "a root with \"&\" and \"v41.0\" in it"
reset
AMP='C:\R&D\v41.0\'
make_product "$AMP"
run amp /install 1 "$AMP"
dump >"$WORK/amp.txt"
check install-amp.txt "$WORK/amp.txt"
run amp2 /install 1 "$AMP"
dump >"$WORK/amp2.txt"
same amp-install-twice "$WORK/amp.txt" "$WORK/amp2.txt"

echo "a non-ASCII root"
reset
UML='C:\Prodüct\Pg\'
make_product "$UML"
run uml /install 1 "$UML"
dump >"$WORK/uml.txt"
check install-nonascii.txt "$WORK/uml.txt"
run uml2 /install 1 "$UML"
dump >"$WORK/uml2.txt"
same nonascii-install-twice "$WORK/uml.txt" "$WORK/uml2.txt"
run uml3 /uninstall 1 "$UML"
dump >"$WORK/uml3.txt"
changes "$WORK/fixture.txt" "$WORK/uml3.txt" >"$WORK/uml3.diff"
check uninstall-nonascii.diff "$WORK/uml3.diff"
cat "$WORK/uml.boxes" "$WORK/uml2.boxes" "$WORK/uml3.boxes" >>"$WORK/runs.boxes"

echo "the .NET SDK's utility"
reset
mkdir -p "$SDK/Bin"
cp "$ASSEMBLYTOOL" "$SDK/Bin/GacUtil.exe"
retry w reg add 'HKLM\SOFTWARE\Microsoft\.NETFramework' /v sdkInstallRootv1.1 /d 'C:\Program Files\Microsoft.NET\SDK\v1.1' /reg:32 /f >/dev/null
retry w reg add 'HKLM\SOFTWARE\Microsoft\.NETFramework' /v sdkInstallRootv2.0 /d 'C:\Program Files\Microsoft.NET\SDK\v2.0' /reg:32 /f >/dev/null
retry w reg add 'HKLM\SOFTWARE\Microsoft\.NETFramework' /v sdkInstallRootv2.x /d 'C:\Program Files\Microsoft.NET\SDK\v2.x' /reg:32 /f >/dev/null
rm -f "$SETUP/calls.log"
run sdk /install 1 "$PRODUCT"
dump >"$WORK/sdk.txt"
same sdk-install "$WORK/install.txt" "$WORK/sdk.txt"
run sdk-uninstall /uninstall 1 "$PRODUCT"
calls >"$WORK/sdk.calls"
check gacutil.calls "$WORK/sdk.calls"
cat "$WORK/sdk.boxes" "$WORK/sdk-uninstall.boxes" >>"$WORK/runs.boxes"

echo "no utility at all"
reset
rm -f "$SETUP/KyGacUtil.exe"
run nosdk /install 1 "$PRODUCT"
dump >"$WORK/nosdk.txt"
same no-utility-still-writes-the-ini-files "$WORK/install.txt" "$WORK/nosdk.txt"
cat "$WORK/nosdk.boxes" >>"$WORK/runs.boxes"
# Every successful run above: no message box, exit code 0.
grep -v '^exit 0$' "$WORK/runs.boxes" >"$WORK/unexpected.boxes" && {
  fail successful-runs-report-nothing
  cat "$WORK/unexpected.boxes" >&2
}

echo "a failing utility"
reset
echo 3 >"$SETUP/exitcode"
run toolfails /install 1 "$PRODUCT"
check toolfails.boxes "$WORK/toolfails.boxes"

echo "a loader without a version resource"
reset
cp "$LOADER_PLAIN" "$(unix "${PRODUCT}Bin\\Delphi16\\Brenlow.Pelquin.DriverLoader.dll")"
run noversion /install 1 "$PRODUCT"
dump >"$WORK/noversion.txt"
changes "$WORK/install.txt" "$WORK/noversion.txt" >"$WORK/noversion.diff"
check noversion.diff "$WORK/noversion.diff"
check noversion.boxes "$WORK/noversion.boxes"
calls >"$WORK/noversion.calls"
check noversion.calls "$WORK/noversion.calls"

if [[ ${#FAILURES[@]} -gt 0 ]]; then
  echo "enrolltool-wine.sh: FAILED: ${FAILURES[*]}" >&2
  exit 1
fi
echo "enrolltool-wine.sh: all checks passed"
