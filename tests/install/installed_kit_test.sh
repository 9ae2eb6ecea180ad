#!/usr/bin/env bash
# Installs the built kit into a new prefix and builds and runs two clients against it.
# Usage: installed_kit_test.sh BUILD_DIR SOURCE_DIR WORK_DIR CMAKE CC PKG_CONFIG VERSION
set -euo pipefail
build="$1" source="$2" work="$3" cmake="$4" cc="$5" pkgconfig="$6" version="$7"
prefix="$work/prefix"
rm -rf "$work"
mkdir -p "$work"
unset LD_LIBRARY_PATH

fail() {
  echo "installed_kit_test: $*" >&2
  exit 1
}

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

# Versioned libraries with their SONAME, relocatable RUNPATHs, headers under one folder.
libdir="$(dirname "$(find "$prefix" -name libVibrolink.so -print -quit)")"
[ -n "$libdir" ] || fail "libVibrolink.so not installed"
major="${version%%.*}"
for lib in drovo_common drovo_mailbox_mqtt HapsetManager Vibrolink drovo_serial drovo_winusb drovo_winbluetooth Somavib; do
  real="$(readlink -f "$libdir/lib$lib.so")"
  [ -f "$real" ] || fail "lib$lib.so not installed"
  case "$real" in *".so.${version%.*}") ;; *) fail "lib$lib.so is $real, not version ${version%.*}" ;; esac
  soname="$(objdump -p "$real" | awk '/SONAME/ {print $2}')"
  [ "$soname" = "lib$lib.so.$major" ] || fail "lib$lib.so has SONAME '$soname'"
  objdump -p "$real" | grep 'RUNPATH *\$ORIGIN$' >/dev/null || fail "lib$lib.so lacks RUNPATH \$ORIGIN"
done
for tool in vibroctl; do
  objdump -p "$prefix/bin/$tool" | grep 'RUNPATH *\$ORIGIN/' >/dev/null || fail "$tool lacks a relative RUNPATH"
done
for header in Vibrolink.h DrovoLog.h DrovoErrorCodes.h DrovoWire.h HapsetManager.h Somavib.h Mailbox.h MailboxMqtt.h MailboxMqttErrorCodes.h; do
  [ -f "$prefix/include/tactorkit/$header" ] || fail "header $header not installed"
done
ls "$prefix"/share/tactorkit/samples/*.json >/dev/null || fail "sample Hapsets not installed"

# The installed prefix is moved before use: nothing in it may depend on where it was made.
mv "$prefix" "$work/moved"
prefix="$work/moved"
libdir="${libdir/$work\/prefix/$prefix}"

# The simulated controller prints its port on its first line and runs until told to stop.
start_sim() {
  "$prefix/bin/simcontroller" >"$work/sim.out" 2>&1 &
  sim=$!
  for _ in $(seq 1 500); do
    port="$(head -n 1 "$work/sim.out")"
    [ -n "$port" ] && return 0
    sleep 0.02
  done
  fail "simulated controller printed no port"
}
stop_sim() {
  kill "$sim" && wait "$sim" || true
}
sim=""
trap '[ -z "$sim" ] || kill "$sim" 2>/dev/null || true' EXIT

# C client with pkg-config (the search path only tells pkg-config where the prefix is).
[ "$(PKG_CONFIG_PATH="$libdir/pkgconfig" "$pkgconfig" --modversion vibrolink)" = "$version" ] ||
  fail "vibrolink.pc does not carry version $version"
flags="$(PKG_CONFIG_PATH="$libdir/pkgconfig" "$pkgconfig" --cflags --libs vibrolink)"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Werror -pedantic -o "$work/c_client" "$source/c_client.c" $flags \
  "-Wl,-rpath,$libdir"
start_sim
"$work/c_client" "$port" "$version"
stop_sim

# C++ client with find_package.
"$cmake" -S "$source/cxx_client" -B "$work/cxx_build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
"$cmake" --build "$work/cxx_build" >/dev/null
start_sim
"$work/cxx_build/cxx_client" "$port"
stop_sim
echo "installed_kit_test: both clients ran against $prefix"
