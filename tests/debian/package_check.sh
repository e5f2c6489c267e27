#!/usr/bin/env bash
# The Debian package as `make deb` builds it, here from the test build
# (DEB_PREBUILT) so that the program is not compiled twice: lintian reports
# no error or warning; the package holds the program, its desktop entry,
# metainfo and icon; the program has no run path and every library it needs
# comes from a package its Depends names; the version is the project's.
# Every library the build looks for through pkg-config comes from a package
# that Build-Depends names.
# Usage: package_check.sh <source tree> <build tree> <project version> <scratch folder>
set -euo pipefail

src=$1 build=$2 version=$3 scratch=$4
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch"
make -C "$src" --no-print-directory deb DEB_PREBUILT="$build" DEB_DIR="$scratch/deb" > "$scratch/deb.log" 2>&1 \
  || { tail -n 40 "$scratch/deb.log"; fail "make deb"; }
deb="$scratch/deb/plejer_${version}_amd64.deb"
[[ -f "$deb" ]] || fail "no $deb; made: $(ls "$scratch/deb")"
[[ "$(dpkg-deb -f "$deb" Version)" == "$version" ]] || fail "package version $(dpkg-deb -f "$deb" Version), project $version"

# lintian: nothing above the informational tags.
report=$(lintian --fail-on none "$deb" 2>&1 | grep -v '^running with root privileges' || true)
if grep -qE '^[EW]: ' <<<"$report"; then
  echo "$report" >&2
  fail "lintian"
fi

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
program="$root/usr/bin/plejer"
entry="$root/usr/share/applications/org.plejer.Plejer.desktop"
for f in "$program" "$entry" "$root/usr/share/metainfo/org.plejer.Plejer.metainfo.xml"; do
  [[ -f "$f" ]] || fail "not in the package: ${f#"$root"}"
done
icon=$(sed -n 's/^Icon=//p' "$entry")
[[ -n "$icon" && -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ]] \
  || fail "the entry's icon \"$icon\" is not in the package's hicolor theme"

dynamic=$(readelf -d "$program")
if grep -qE '\((RUNPATH|RPATH)\)' <<<"$dynamic"; then
  grep -E 'RUNPATH|RPATH' <<<"$dynamic" >&2
  fail "the program has a run path"
fi

# Depends as package names, without versions or alternatives' details.
depends=$(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | sed -E 's/\(.*\)//; s/^ +//; s/ +$//' | sort -u)
grep -qx fonts-liberation <<<"$depends" || fail "Depends lacks fonts-liberation: $depends"
needed=$(sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p' <<<"$dynamic")
[[ -n "$needed" ]] || fail "no NEEDED entries read"
for lib in $needed; do
  path=$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ && !found {print $NF; found = 1}')
  [[ -n "$path" ]] || fail "$lib is not a library of this system"
  # dpkg knows each file by the path its package ships, with or without /usr.
  owner=
  real=$(readlink -f "$path")
  for candidate in "$path" "$real" "${path#/usr}" "${real#/usr}" "/usr${path#/usr}" "/usr${real#/usr}"; do
    owner=$( (dpkg -S "$candidate" 2>/dev/null || true) | sed -n 1p | cut -d: -f1)
    [[ -z "$owner" ]] || break
  done
  [[ -n "$owner" ]] || fail "no package owns $path ($lib)"
  grep -qx "$owner" <<<"$depends" || fail "$lib comes from $owner, which Depends does not name: $(tr '\n' ' ' <<<"$depends")"
done
# Build-Depends as package names, and the owner of each pkg-config module's
# file that the top-level CMakeLists.txt asks for.
build_depends=$(sed -n '/^Build-Depends:/,/^[A-Z]/p' "$src/debian/control" | sed 's/^Build-Depends://; /^[A-Z]/d' \
  | tr ',|' '\n\n' | sed -E 's/\(.*\)//; s/\[.*\]//; s/^ +//; s/ +$//' | grep -v '^$' | sort -u)
modules=$(sed -nE 's/.*pkg_check_modules\([A-Z0-9_]+ REQUIRED IMPORTED_TARGET ([^ )]+)\).*/\1/p' "$src/CMakeLists.txt")
[[ -n "$modules" ]] || fail "no pkg-config modules read from CMakeLists.txt"
for module in $modules; do
  pc=$(pkg-config --path "$module") || fail "pkg-config does not know $module"
  owner=$( (dpkg -S "$(readlink -f "$pc")" 2>/dev/null || dpkg -S "$pc" 2>/dev/null || true) | sed -n 1p | cut -d: -f1)
  [[ -n "$owner" ]] || fail "no package owns $pc ($module)"
  grep -qx "$owner" <<<"$build_depends" || fail "$module comes from $owner, which Build-Depends does not name"
done
echo "ok: $deb"
