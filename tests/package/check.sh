#!/usr/bin/env bash
# Builds the Debian package and checks it as a user would meet it: its control fields and contents, lintian,
# then installs it, starts the installed program under Xvfb with a throw-away home, and removes it again.
# Installing needs root (sudo otherwise) and replaces any quorvel-print already installed on this machine.
# Usage: tests/package/check.sh [build-dir]   (default: build-package)
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir=${1:-build-package}
name=quorvel-print
version=0.1.7
deb=$PWD/$build_dir/${name}_${version}_amd64.deb
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

work=$(mktemp -d)
app_pid= xvfb_pid= installed=
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
cleanup() { # an EXIT trap: nothing here may fail, or its status would replace the script's
  local pid
  for pid in $app_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n $installed ]]; then
    "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 remove -y "$name" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "-- building $deb"
rm -f "$deb"
{ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_TESTS=OFF &&
  cmake --build "$build_dir" -j "$(nproc)" --target package; } >"$work/build.log" 2>&1 \
  || { cat "$work/build.log"; echo "FAIL: building the package" >&2; exit 1; }
[[ -f $deb ]] || { echo "FAIL: the package target made no $deb" >&2; exit 1; }

echo "-- control fields"
field() { dpkg-deb --field "$deb" "$1"; }
expect_field() {
  local got
  got=$(field "$1")
  [[ $got == "$2" ]] || fail "$1 is '$got', expected '$2'"
}
expect_field Package "$name"
expect_field Version "$version"
expect_field Architecture amd64
expect_field Maintainer "Orvanta <support@quorvel.com>"
expect_field Section utils
expect_field Priority optional
[[ $(field Description | head -n 1) == "Quorvel print-stream barcode capture companion" ]] \
  || fail "the description's synopsis is '$(field Description | head -n 1)'"

dpkg-deb --extract "$deb" "$work/root"
binary=$work/root/usr/bin/$name
# Every library the program loads directly must come from a package it depends on.
depends=$(field Depends)
depend_names=$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')
libraries=$(ldconfig -p)
while read -r lib; do
  path=$(awk -v lib="$lib" '$1 == lib && /x86-64/ { print $NF }' <<<"$libraries" | head -n 1)
  [[ -n $path ]] || { fail "$lib, needed by the program, is not on this machine"; continue; }
  owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null || true)
  owner=${owner%%:*}
  [[ -n $owner ]] || { fail "no package owns $path"; continue; }
  grep -Fxq "$owner" <<<"$depend_names" || fail "Depends lacks $owner (for $lib): $depends"
done < <(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }')

echo "-- contents"
contents=$(dpkg-deb --contents "$deb")
expect_entry() { # mode path
  grep -Eq "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \./${2#/}\$" <<<"$contents" || fail "no $1 root/root entry for $2"
}
expect_entry -rwxr-xr-x /usr/bin/$name
expect_entry -rw-r--r-- /usr/share/applications/$name.desktop
expect_entry -rw-r--r-- /usr/share/doc/$name/copyright
expect_entry -rw-r--r-- /usr/share/doc/$name/changelog.gz
expect_entry -rw-r--r-- /usr/share/icons/hicolor/scalable/apps/$name.svg
for size in 16 24 32 48 64 128 256 512; do
  icon=usr/share/icons/hicolor/${size}x${size}/apps/$name.png
  expect_entry -rw-r--r-- "/$icon"
  if [[ -f $work/root/$icon ]]; then
    file -b "$work/root/$icon" | grep -q "^PNG image data, $size x $size, 8-bit/color RGBA" \
      || fail "$icon is $(file -b "$work/root/$icon")"
  fi
done
if grep -Ev '^d' <<<"$contents" | grep -Ev ' \./usr/(bin|share/(applications|doc|icons/hicolor))/' | grep -q .; then
  fail "unexpected files: $(grep -Ev '^d' <<<"$contents" | grep -Ev ' \./usr/(bin|share/(applications|doc|icons/hicolor))/')"
fi
file -b "$binary" | grep -q ', stripped' || fail "the program is not stripped: $(file -b "$binary")"
desktop-file-validate "$work/root/usr/share/applications/$name.desktop" || fail "the desktop entry does not validate"
gzip -dc "$work/root/usr/share/doc/$name/changelog.gz" | head -n 1 | grep -q "^$name ($version) " \
  || fail "the changelog's first entry is not $version"

echo "-- lintian"
lintian_out=$(lintian --fail-on error --display-level '>=warning' "$deb" 2>&1 | grep -v '^running with root privileges') \
  || fail "lintian reports errors"
if [[ -n $lintian_out ]]; then echo "$lintian_out"; fi

if ((failures)); then
  echo "package checks: $failures failed" >&2
  exit 1
fi

echo "-- install, start under Xvfb, remove"
exec 9>/tmp/qp-package.lock
flock 9 # one install of the package on this machine at a time
export DEBIAN_FRONTEND=noninteractive
# Without its recommended packages: pkexec brings polkit's daemon, which the other tests here do not expect.
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends "$deb" >"$work/install.log" 2>&1 \
  || { cat "$work/install.log"; echo "FAIL: apt-get install" >&2; exit 1; }
installed=1
[[ $(dpkg-query -W -f='${Status} ${Version}' "$name") == "install ok installed $version" ]] || fail "dpkg does not list $name $version"
[[ -x /usr/bin/$name ]] || fail "/usr/bin/$name is not installed"

Xvfb -displayfd 8 -screen 0 1280x1024x24 -nolisten tcp 8>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || { cat "$work/xvfb.log"; echo "FAIL: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(cat "$work/display")

mkdir -p "$work/home"
data_dir=$work/data/com.quorvel.print
(cd "$work/home" && exec env -u XDG_RUNTIME_DIR HOME="$work/home" XDG_DATA_HOME="$work/data" \
  XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" /usr/bin/$name >"$work/app.out" 2>"$work/app.err") &
app_pid=$!
window=
for _ in $(seq 300); do # up to 30 s: the first start of WebKit on a cold machine is slow
  if ! kill -0 "$app_pid" 2>/dev/null; then
    wait "$app_pid" && status=0 || status=$?
    app_pid=
    fail "the installed program exited with status $status before its window appeared: $(cat "$work/app.err")"
    break
  fi
  window=
  # GTK names its unmapped client leader window after the title too: look for the mapped one.
  for candidate in $(xwininfo -root -tree | awk '/"Quorvel Print": \(/ { print $1 }'); do
    xwininfo -id "$candidate" | grep -q 'Map State: IsViewable' && { window=$candidate; break; }
  done
  [[ -n $window && -f $data_dir/config.json ]] && break
  sleep 0.1
done
if [[ -n $app_pid ]]; then
  [[ -n $window ]] || fail "no window titled \"Quorvel Print\" was shown"
  [[ -f $data_dir/config.json ]] || fail "$data_dir/config.json was not created"
  if [[ -n $window ]]; then
    wm_class=$(xprop -id "$window" WM_CLASS)
    wm_class_entry=$(sed -n 's/^StartupWMClass=//p' /usr/share/applications/$name.desktop)
    grep -Fq "\"$wm_class_entry\"" <<<"$wm_class" \
      || fail "the window's $wm_class does not match the desktop entry's StartupWMClass=$wm_class_entry"
  fi
  kill "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=
fi

"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 remove -y "$name" >"$work/remove.log" 2>&1 \
  || { cat "$work/remove.log"; fail "apt-get remove"; }
installed=
[[ ! -e /usr/bin/$name ]] || fail "/usr/bin/$name is still there after removal"
[[ ! -e /usr/share/applications/$name.desktop ]] || fail "the desktop entry is still there after removal"

if ((failures)); then
  echo "package checks: $failures failed" >&2
  exit 1
fi
echo "package checks: all passed"
