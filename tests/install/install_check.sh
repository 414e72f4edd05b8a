#!/usr/bin/env bash
# Installs the build into a temporary prefix, moves the prefix elsewhere (a
# path kept from the build or the first prefix then shows), and uses it as
# a user and a C++ host would: the installed tool on a writer disk, a host
# built through pkg-config and one through find_package, the man page and
# the completion beside what the tool's --help lists, and what the
# completion offers on a few command lines.
# Usage: install_check.sh BUILD-DIR TEST-SOURCE-DIR
set -euo pipefail
build=$1
here=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install check: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/first" >/dev/null
mv "$work/first" "$work/prefix"
prefix=$work/prefix
libdir=$(find "$prefix" -name 'librefsdig.so' -printf '%h\n')
[[ -n "$libdir" ]] || fail "no librefsdig.so installed"
for f in bin/refsdig bin/refsdig-mkimage include/refsdig/refsdig.h include/refsdig/sector_device.h \
         share/man/man1/refsdig.1 share/bash-completion/completions/refsdig \
         share/refsdig/schemas/listing.schema.json share/refsdig/schemas/recovered.schema.json; do
  [[ -e "$prefix/$f" ]] || fail "$f is not installed"
done
[[ -e "$libdir/pkgconfig/refsdig.pc" ]] || fail "no pkg-config file"
[[ -e "$libdir/cmake/refsdig/refsdigConfig.cmake" ]] || fail "no CMake package"

# The tool finds the library through its own place, nowhere else.
runpath=$(readelf -d "$prefix/bin/refsdig" | sed -n 's/.*R\(UN\)\?PATH.*\[\(.*\)\]/\2/p')
[[ "$runpath" == '$ORIGIN/../'* ]] || fail "the installed tool's RUNPATH is '$runpath'"
[[ "$(readelf -d "$prefix/bin/refsdig" | grep -c NEEDED.*librefsdig.so.0)" == 1 ]] ||
  fail "the tool does not link librefsdig.so.0"

# The installed tool on a disk the installed writer makes; the build tree's
# library is kept out of reach.
disk=$work/disk.img
env -u LD_LIBRARY_PATH "$prefix/bin/refsdig-mkimage" --preset demo "$disk" >/dev/null
listing=$(env -u LD_LIBRARY_PATH "$prefix/bin/refsdig" ls "$disk" -o 2048 -r -p -q)
grep -q $'\treadme.txt$' <<<"$listing" || fail "ls of the demo disk lists no readme.txt"
wanted=$(python3 -c 'import json, sys
items = json.load(open(sys.argv[1]))["volumes"][0]["items"]
print(next(i["sha256"] for i in items if i["path"] == "/readme.txt"))' "$work/disk.manifest.json")
got=$(env -u LD_LIBRARY_PATH "$prefix/bin/refsdig" cat "$disk" -o 2048 -q /readme.txt | sha256sum)
[[ "${got%% *}" == "$wanted" ]] || fail "cat of /readme.txt gave other bytes than the writer wrote"

# Two hosts against the installed package; each searches the demo's first
# volume (sector 2048) and must name its label.
probe_out() { "$@" "$disk" $((2048 * 512)); }
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs refsdig)
# shellcheck disable=SC2086
g++ -std=c++20 -o "$work/probe-pc" "$here/host_probe.cpp" $flags -Wl,-rpath,"$libdir"
probe_out "$work/probe-pc" | grep -q ' label Data ' || fail "the pkg-config host did not search the volume"
cmake -S "$here/probe_project" -B "$work/probe-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DPROBE_SOURCE="$here/host_probe.cpp" >/dev/null
cmake --build "$work/probe-cmake" >/dev/null
probe_out "$work/probe-cmake/host_probe" | grep -q ' label Data ' ||
  fail "the find_package host did not search the volume"

# Every command and long option of the tool is in the man page and the
# completion.
man=$prefix/share/man/man1/refsdig.1
completion=$prefix/share/bash-completion/completions/refsdig
man --warnings -l "$man" 2>&1 >/dev/null | grep . && fail "the man page does not format cleanly"
commands=$("$prefix/bin/refsdig" --help | sed -n '/^Subcommands:/,$s/^  \([a-z]\+\) .*/\1/p')
[[ -n "$commands" ]] || fail "no commands read from --help"
for command in $commands; do
  grep -q "^\.SS $command\$" "$man" || fail "the man page has no section for $command"
  grep -q "  $command)" "$completion" || fail "the completion does not know $command"
  for option in $("$prefix/bin/refsdig" "$command" --help | grep -a -o -- '--[a-z][a-z-]*' | sort -u); do
    grep -qF -- "${option//-/\\-}" "$man" || fail "the man page does not describe $command $option"
    grep -qE -- "(^|[ \"])$option( |\")" "$completion" || fail "the completion does not offer $command $option"
  done
done
# What the completion offers, as bash would ask it: a line, and the words.
complete_line() {
  bash -c 'source /usr/share/bash-completion/bash_completion; source "$1"
    read -ra COMP_WORDS <<<"$2"; [[ "$2" == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=$2; COMP_POINT=${#2}
    _refsdig; echo "${COMPREPLY[*]}"' _ "$completion" "$1"
}
while IFS='|' read -r line words; do
  got=$(complete_line "$line")
  [[ "$got" == "$words" ]] || fail "completing '$line' offers '$got', not '$words'"
done <<'CASES'
refsdig l|ls
refsdig ls --f|--full-path --format
refsdig ls --format |text json bodyfile dfxml
refsdig versions img --format |text json
refsdig recover img out --a|--all-versions
refsdig cat -b |512 1024 2048 4096 8192 16384
CASES
echo "install check: passed"
