#!/usr/bin/env bash
# Checks a Trevana Debian package as a user meets it: the control fields and the file list, the
# menu entry, then the package unpacked into a scratch root and its own `trevana --selftest`
# run from there; apt's dry run that the dependencies resolve on this machine; lintian when it
# is installed (errors fail, warnings are printed).
#
#   bash scripts/check-package.sh trevana_1.2_amd64.deb
set -euo pipefail
deb="${1:?usage: check-package.sh PACKAGE.deb}"
deb="$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
fail() { echo "check-package: $*" >&2; exit 1; }

dpkg-deb --info "$deb" >/dev/null || fail "not a Debian package: $deb"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = trevana ] || fail "package name is '$(field Package)'"
depends="$(field Depends)"
grep -q 'libc6' <<<"$depends" || fail "Depends lacks the C library (shared-library dependencies not derived): $depends"
grep -q 'proj-data' <<<"$depends" || fail "Depends lacks proj-data (EPSG database, EGM96 grid): $depends"

contents="$(dpkg-deb --contents "$deb")"
# Every member belongs to root, as dpkg installs it.
if awk '$2 != "root/root" {bad=1} END {exit !bad}' <<<"$contents"; then
  fail "members not owned by root/root:"$'\n'"$(awk '$2 != "root/root"' <<<"$contents")"
fi
listed() { awk '{print $6}' <<<"$contents" | grep -qx "$1"; }
for f in ./usr/bin/trevana ./usr/bin/trevana-geoid-pack ./usr/bin/trevana-synth ./usr/bin/trevana-rinex-check \
         ./usr/share/trevana/assets/icon.png ./usr/share/trevana/data/README ./usr/share/man/man1/trevana.1.gz \
         ./usr/share/man/man1/trevana-geoid-pack.1.gz ./usr/share/man/man1/trevana-synth.1.gz \
         ./usr/share/man/man1/trevana-rinex-check.1.gz \
         ./usr/share/doc/trevana/copyright ./usr/share/doc/trevana/changelog.gz; do
  listed "$f" || fail "$f is not in the package"
done
desktop=0
if listed ./usr/share/applications/trevana.desktop; then
  desktop=1
  listed ./usr/share/icons/hicolor/128x128/apps/trevana.png || fail "menu entry without its icon"
  grep -q 'qt6-qpa-plugins' <<<"$depends" || fail "desktop build without a Qt platform plugin dependency: $depends"
fi

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
if [ "$desktop" = 1 ]; then
  if command -v desktop-file-validate >/dev/null; then
    out="$(desktop-file-validate "$root/usr/share/applications/trevana.desktop" 2>&1)" || fail "desktop-file-validate: $out"
    [ -z "$out" ] || fail "desktop-file-validate: $out"
  else
    echo "check-package: desktop-file-validate not installed, menu entry not validated"
  fi
fi
selftest="$(env -u TRV_DATA_DIR "$root/usr/bin/trevana" --selftest 2>&1)" || fail "unpacked trevana --selftest failed:"$'\n'"$selftest"
grep -q 'SELFTEST PASS' <<<"$selftest" || fail "unpacked trevana --selftest did not pass:"$'\n'"$selftest"

# apt resolves the dependencies from this machine's package lists (a dry run: nothing installed).
if command -v apt-get >/dev/null; then
  sim="$(apt-get install --simulate --no-install-recommends "$deb" 2>&1)" || fail "apt cannot install the package:"$'\n'"$sim"
fi

if command -v lintian >/dev/null; then
  lint="$(lintian --fail-on error "$deb" 2>&1)" || fail "lintian reports errors:"$'\n'"$lint"
  [ -z "$lint" ] || echo "$lint"
else
  echo "check-package: lintian not installed, package not linted"
fi

dpkg-deb --field "$deb"
echo "$(grep -m1 '^selftest:' <<<"$selftest")"
echo "check-package: OK $(basename "$deb")"
