#!/usr/bin/env bash
# Packs the existing build into the .deb (no rebuild), then checks the package as an
# installer would see it: its control fields, its file list, the desktop entry and the
# AppStream metainfo through the freedesktop validators, the manual page against the
# commands bexa-cli offers, and that the stripped bexa-cli runs.
# usage: test_deb_package.sh BUILD_DIR CPACK VERSION
set -euo pipefail
build=$1 cpack=$2 version=$3
app_id=example.korvel.Bexa

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

for tool in dpkg dpkg-deb dpkg-shlibdeps desktop-file-validate appstreamcli; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps installs it)"
done
for built in src/bexa src/bexa-cli packaging/bexa-cli.1.gz; do
    [[ -e "$build/$built" ]] || fail "$build/$built is missing: build bexa, bexa-cli and bexa-icons first"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    fail "cpack could not build the package"
fi
deb="$work/out/bexa_${version}_$(dpkg --print-architecture).deb"
[[ -f "$deb" ]] || fail "expected $(basename "$deb"), cpack made: $(ls "$work/out")"

# Control fields: the name and version apt installs, and dependencies from dpkg-shlibdeps
# (the Qt and qtkeychain libraries) next to the ones loaded at run time.
field() { dpkg-deb --field "$deb" "$1"; }
[[ "$(field Package)" == bexa ]] || fail "Package is '$(field Package)'"
[[ "$(field Version)" == "$version" ]] || fail "Version is '$(field Version)'"
depends=$(field Depends)
for dependency in libsecret-1-0 qt6-qpa-plugins libqt6widgets6 libqt6network6 libqt6keychain1 libc6; do
    [[ ", $depends," == *", $dependency"[\ ,]* ]] || fail "Depends lacks $dependency: $depends"
done

# The file list.
dpkg-deb --contents "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$work/files"
expected=(
    /usr/bin/bexa
    /usr/bin/bexa-cli
    "/usr/share/applications/$app_id.desktop"
    "/usr/share/metainfo/$app_id.metainfo.xml"
    /usr/share/man/man1/bexa-cli.1.gz
    /usr/share/doc/bexa/copyright
)
for size in 16 22 24 32 48 64 128 256; do
    expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png")
done
for path in "${expected[@]}"; do
    grep -qxF "$path" "$work/files" || fail "the package lacks $path"
done

root="$work/root"
dpkg-deb --extract "$deb" "$root"
desktop="$root/usr/share/applications/$app_id.desktop"
metainfo="$root/usr/share/metainfo/$app_id.metainfo.xml"
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects the desktop entry"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli rejects the metainfo"

# The entry starts a program of the package and shows an icon of the package.
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
[[ -x "$root/usr/bin/${exec_line%% *}" ]] || fail "Exec=$exec_line is not a program of the package"
icon=$(sed -n 's/^Icon=//p' "$desktop")
[[ -f "$root/usr/share/icons/hicolor/48x48/apps/$icon.png" ]] || fail "Icon=$icon is not an icon of the package"
# The application gives its windows the entry's name (setDesktopFileName; UTF-16 in the binary).
printf '%s' "$app_id" | iconv -t UTF-16LE >"$work/app_id.utf16"
LC_ALL=C grep -qaFf "$work/app_id.utf16" "$root/usr/bin/bexa" || fail "bexa does not name its desktop entry $app_id"
grep -qF "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" \
    || fail "the metainfo does not launch $app_id.desktop"
grep -qF "<release version=\"$version\"" "$metainfo" || fail "the metainfo has no release $version"

# The packaged (stripped) bexa-cli runs, and its manual page documents every command it offers.
[[ "$("$root/usr/bin/bexa-cli" --version)" == "$version" ]] || fail "bexa-cli --version does not print $version"
manual=$(gzip -dc "$root/usr/share/man/man1/bexa-cli.1.gz")
for section in SYNOPSIS DESCRIPTION COMMANDS OPTIONS "EXIT STATUS" ENVIRONMENT; do
    grep -qx "\.SH $section" <<<"$manual" || fail "the manual page has no $section section"
done
for variable in BEXA_SERVICE_URL BEXA_MINER_PORT; do
    grep -q "$variable" <<<"$manual" || fail "the manual page does not mention $variable"
done
commands=$("$root/usr/bin/bexa-cli" --help | sed -n 's/^.*bexa-cli \([a-z][a-z-]*\).*$/\1/p' | sort -u)
[[ -n "$commands" ]] || fail "bexa-cli --help lists no command"
for command in $commands; do
    grep -q "^\.B bexa-cli $command\b" <<<"$manual" || fail "the manual page does not document 'bexa-cli $command'"
done

echo "PASS: $(basename "$deb") with $(wc -l <"$work/files") entries; commands documented: $(echo $commands)"
