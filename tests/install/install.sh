#!/usr/bin/env bash
# From a finished build to the viewer on screen, as a user installing it
# meets it: install into a scratch prefix and validate the desktop entry and
# the metainfo there; build the Debian package, unpack it into a scratch root,
# check the licence it states (GPL-2+) and start the packaged binary on a JPEG
# on the X server in DISPLAY.
#   install.sh BUILD_DIR VERSION CMAKE CPACK
set -uo pipefail
build="$1"
version="$2"
cmake="$3"
cpack="$4"
source "$(dirname "$0")/../e2e/lib.sh"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
# The licence of the paragraph of a Debian copyright file that covers Files: *.
files_licence() {
  awk '/^Files:/ { star = ($2 == "*") } /^$/ { star = 0 }
       star && /^License:/ { print $2; exit }' "$1" 2>/dev/null
}
# (grep reads all of its input: with pipefail, an early exit would fail the writer.)
has_version_section() { readelf -S -W "$1" 2>/dev/null | grep -c '\.imgview_version' >/dev/null; }

# --- cmake --install into a prefix
prefix="$work/prefix"
if "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  pass "cmake --install"
else
  fail "cmake --install: $(cat "$work/install.log")"
fi

exe="$prefix/bin/imgview"
[ -x "$exe" ] && pass "executable installed" || fail "no executable at $exe"
has_version_section "$exe" && pass "installed executable keeps its version resource" \
  || fail "installed executable has no .imgview_version section"

desktop="$prefix/share/applications/imgview.desktop"
if out=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$out" ]; then pass "desktop-file-validate"
else fail "desktop-file-validate $desktop: $out"; fi

metainfo="$prefix/share/metainfo/org.example.imgview.metainfo.xml"
if out=$(appstreamcli validate --no-net --strict "$metainfo" 2>&1); then pass "appstreamcli validate"
else fail "appstreamcli validate $metainfo: $out"; fi
# The newest release listed is this build's version.
release=$(grep -o '<release version="[^"]*"' "$metainfo" 2>/dev/null | head -1 | cut -d'"' -f2)
check "metainfo release" "$release" "$version"
license=$(grep -o '<project_license>[^<]*' "$metainfo" 2>/dev/null | cut -d'>' -f2)
check "metainfo project_license" "$license" GPL-2.0-or-later
[ -s "$prefix/share/doc/imgview/copyright" ] && pass "copyright file installed" \
  || fail "no copyright file at $prefix/share/doc/imgview/copyright"

icons="$prefix/share/icons/hicolor"
[ -s "$icons/scalable/apps/imgview.svg" ] && pass "scalable icon" || fail "no scalable icon"
for size in 16 32 48 64 128 256; do
  png="$icons/${size}x${size}/apps/imgview.png"
  check "${size}-pixel icon" "$(identify -format '%wx%h' "$png" 2>/dev/null)" "${size}x${size}"
done

# --- the Debian package
if (cd "$build" && "$cpack" -G DEB -B "$work/pkg") >"$work/cpack.log" 2>&1; then pass "cpack -G DEB"
else fail "cpack: $(cat "$work/cpack.log")"; fi
deb=$(ls "$work"/pkg/imgview_*.deb 2>/dev/null | head -1)
if [ -z "$deb" ]; then
  fail "no imgview_*.deb in $work/pkg"
else
  check "package name" "$(dpkg-deb -f "$deb" Package)" imgview
  check "package version" "$(dpkg-deb -f "$deb" Version)" "$version"
  check "package section" "$(dpkg-deb -f "$deb" Section)" graphics
  depends=$(dpkg-deb -f "$deb" Depends)
  # The libraries the executable links appear as dependencies (dpkg-shlibdeps).
  for lib in libqt6widgets6 libjpeg62-turbo libc6; do
    case "$depends" in *"$lib"*) pass "depends on $lib" ;; *) fail "Depends '$depends' lacks $lib" ;; esac
  done
  # The platform plugins, loaded at run time and so named by hand: X11 and Wayland.
  for plugin in qt6-qpa-plugins qt6-wayland; do
    case ", $depends," in *", $plugin,"*) pass "depends on $plugin" ;; *) fail "Depends '$depends' lacks $plugin" ;; esac
  done
  contents=$(dpkg-deb --contents "$deb")
  grep -q '\./usr/share/applications/imgview\.desktop$' <<<"$contents" \
    && pass "package holds the desktop entry" || fail "package lacks the desktop entry"
  grep -q '\./usr/share/doc/imgview/copyright$' <<<"$contents" \
    && pass "package holds the copyright file" || fail "package lacks usr/share/doc/imgview/copyright"
fi

root="$work/root"
mkdir -p "$root"
[ -n "$deb" ] && dpkg -x "$deb" "$root"
packaged="$root/usr/bin/imgview"
[ -x "$packaged" ] && pass "dpkg -x gives usr/bin/imgview" || fail "no usr/bin/imgview in the package"
has_version_section "$packaged" && pass "stripped packaged executable keeps its version resource" \
  || fail "packaged executable has no .imgview_version section"

# --- the licence: GPL-2+ in the package's machine-readable copyright file,
# the GPL version 2 text at the top of the source tree
copyright="$root/usr/share/doc/imgview/copyright"
check "copyright file format" "$(head -1 "$copyright" 2>/dev/null)" \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
check "copyright Upstream-Name" "$(sed -n 's/^Upstream-Name: *//p' "$copyright" 2>/dev/null)" imgview
check "licence of Files: *" "$(files_licence "$copyright")" GPL-2+
grep -q '"/usr/share/common-licenses/GPL-2"' "$copyright" 2>/dev/null \
  && pass "copyright file points to the GPL-2 text" || fail "copyright file lacks the GPL-2+ notice"
licence_title=$(grep -v '^[[:space:]]*$' "$source_dir/LICENSE" 2>/dev/null | head -2 | sed 's/^ *//' | paste -sd'|')
check "LICENSE title" "$licence_title" "GNU GENERAL PUBLIC LICENSE|Version 2, June 1991"

# --- the packaged viewer on a JPEG
# A 300 x 200 gradient from magenta at the top to cyan at the bottom.
image="$work/x.jpg"
convert -size 300x200 gradient:magenta-cyan "$image"

# Colour at (X, Y) of the screenshot within TOL of R G B.
colour_near() { # colour_near DESCRIPTION X Y R G B TOL
  local r g b
  read -r r g b <<<"$(convert "$work/shot.ppm" -crop "1x1+$2+$3" -depth 8 txt:- |
                     sed -n '2s/.*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p')"
  if [ -n "$r" ] && [ $((r - $4)) -le "$7" ] && [ $(($4 - r)) -le "$7" ] && [ $((g - $5)) -le "$7" ] &&
     [ $(($5 - g)) -le "$7" ] && [ $((b - $6)) -le "$7" ] && [ $(($6 - b)) -le "$7" ]; then
    pass "$1 ($r $g $b)"
  else
    fail "$1: colour at $2,$3 is '$r $g $b', expected near $4 $5 $6"
  fi
}

if [ -x "$packaged" ]; then
  "$packaged" "$image" >"$work/viewer.log" 2>&1 &
  pid=$!
  if id=$(window_named "x.jpg - Tavrel's Image Viewer - Version $version"); then
    pass "window titled with the file and the version"
    sleep 0.5
    read -r x y w h <<<"$(geometry "$id")"
    check "window as wide as the image" "$w" 300
    screenshot
    # The image fills the client area, which ends at the window's bottom edge.
    cx=$((x + w / 2))
    colour_near "top of the image is magenta" "$cx" $((y + h - 197)) 255 0 255 24
    colour_near "middle of the image is blue-violet" "$cx" $((y + h - 100)) 128 128 255 24
    colour_near "bottom of the image is cyan" "$cx" $((y + h - 3)) 0 255 255 24
    xdotool mousemove "$cx" $((y + h - 100))
    sleep 0.3
    xdotool key Escape
    wait_exit
    if [ "$ended" = "still running" ]; then fail "Escape did not close the viewer"
    else check "viewer exit status" "$ended" "exited 0"; fi
  else
    fail "no viewer window titled x.jpg ($(xdotool search --name . getwindowname %@ 2>/dev/null | tr '\n' '|'))"
    cat "$work/viewer.log"
  fi
fi

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
