#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR with prefix /usr and checks the installed layout:
# the programs and modules where the desktop and the packages expect them, programs that start
# from there (their RUNPATH finds libquillet_plugin.so), and a desktop entry and metainfo that
# the desktop's own validators accept.
#   install_layout_test.sh BUILD_DIR
set -euo pipefail
build=$1
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$dest cmake --install "$build" --prefix /usr >/dev/null
usr=$dest/usr
id=org.quillet.Quillet
for f in bin/quillet bin/quillet-cli bin/quillet-relay \
         lib/quillet/libquillet_plugin.so lib/quillet/libquillet_browser.so \
         share/quillet/Res/Images/broken_img.jpg share/applications/$id.desktop \
         share/metainfo/$id.metainfo.xml share/icons/hicolor/scalable/apps/$id.svg \
         lib/systemd/system/quillet-relay.service; do
    [ -f "$usr/$f" ] || fail "missing $f"
done
for size in 16 22 24 32 48 64 128 256; do
    icon=$usr/share/icons/hicolor/${size}x$size/apps/$id.png
    [ -f "$icon" ] || fail "missing $size px icon"
    # PNG width and height: big-endian at bytes 16 and 20.
    read -r w h < <(od -An -tu1 -j16 -N8 "$icon" |
                    awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
    [ "$w" = "$size" ] && [ "$h" = "$size" ] || fail "$size px icon is ${w}x$h"
done
# Nothing of the build folder may remain in the installed programs' library search path.
for p in quillet quillet-cli; do
    runpath=$(readelf -d "$usr/bin/$p" | sed -n 's/.*R\(UN\)\?PATH.*\[\(.*\)\]/\2/p')
    [ "$runpath" = '$ORIGIN/../lib/quillet' ] || fail "$p searches '$runpath'"
done
grep -qx 'ExecStart=/usr/bin/quillet-relay --config /etc/quillet-relay.conf' \
    "$usr/lib/systemd/system/quillet-relay.service" || fail "the unit does not run /usr/bin"
"$usr/bin/quillet-cli" --help >/dev/null || fail "installed quillet-cli --help"
"$usr/bin/quillet-relay" --help >/dev/null || fail "installed quillet-relay --help"
desktop-file-validate "$usr/share/applications/$id.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$usr/share/metainfo/$id.metainfo.xml" || fail "appstreamcli"
echo "install layout: ok"
