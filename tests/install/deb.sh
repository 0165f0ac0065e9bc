#!/usr/bin/env bash
# Builds the Debian packages of a release build tree with CPack, unpacks them into a scratch
# root and checks what a user gets from them: the program runs, its manual page renders
# without warnings, and the development package holds the headers, libraries, CMake package
# and pkg-config files. Exits 77 (skipped) when the packaging tools are missing.
#   deb.sh CPACK BUILD_DIR VERSION MAN(ON|OFF)
set -euo pipefail
cpack=$1 build=$2 version=$3 man_page=$4

for tool in dpkg-deb dpkg-shlibdeps file; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
[ -x "$cpack" ] || { echo "skipped: no cpack at $cpack"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }

arch=$(dpkg --print-architecture)
runtime=$work/out/velk-indexer_${version}_$arch.deb
dev=$work/out/libvelk-dev_${version}_$arch.deb
for deb in "$runtime" "$dev"; do
  [ -f "$deb" ] || fail "no package $(basename "$deb"); cpack made: $(ls "$work/out")"
done
# All of them: a shared build adds the libraries' package.
for deb in "$work/out"/*.deb; do
  dpkg-deb -x "$deb" "$work/root"
done

# The runtime package: shlibdeps found the C library, the decompression libraries loaded at run
# time are named, and nothing of the dev package leaked in.
depends=$(dpkg-deb -f "$runtime" Depends)
[[ $depends == *libc6* ]] || fail "velk-indexer Depends lacks libc6: '$depends'"
[[ $depends == *zlib1g* && $depends == *libzstd1* ]] || fail "velk-indexer Depends lacks the libraries it loads for compressed input: '$depends'"
if dpkg-deb -c "$runtime" | grep -E '/usr/(include|lib)/'; then fail "velk-indexer holds development files"; fi

root=$work/root
program=$root/usr/bin/velk_indexer
LD_LIBRARY_PATH=$(find "$root/usr/lib" -name 'libvelk_*.so.*' -printf '%h\n' | sort -u | paste -sd:)
export LD_LIBRARY_PATH
[ "$("$program" -V)" = "velk_indexer $version" ] || fail "velk_indexer -V: $("$program" -V)"
help=$("$program" --help) || fail "velk_indexer --help exited $?"
[[ $help == *"Usage: velk_indexer"* ]] || fail "velk_indexer --help: $help"
for package in velk-indexer libvelk-dev; do
  grep -q "Copyright (c) 2026 The velk_indexer developers" "$root/usr/share/doc/$package/copyright" ||
    fail "no copyright in /usr/share/doc/$package"
done

if [ "$man_page" = ON ]; then
  page=$root/usr/share/man/man1/velk_indexer.1.gz
  [ -f "$page" ] || fail "no manual page"
  if command -v man >/dev/null; then
    MANWIDTH=80 man --warnings -l "$page" >"$work/page.txt" 2>"$work/man.err" || fail "man -l exited $?"
  elif command -v groff >/dev/null; then
    zcat "$page" | groff -man -Tutf8 -ww >"$work/page.txt" 2>"$work/man.err" || fail "groff exited $?"
  else
    echo "no man or groff: manual page not rendered"
  fi
  if [ -f "$work/page.txt" ]; then
    [ ! -s "$work/man.err" ] || { cat "$work/man.err" >&2; fail "the manual page renders with warnings"; }
    for text in "velk_indexer $version" SYNOPSIS "db create NAME" "search DB QUERY" "doc add DB DOC" \
                --socket --start --stop VELK_PROC_SOCKET /run/velk_proc.sock "EXIT STATUS" 101; do
      grep -qF -- "$text" "$work/page.txt" || fail "the manual page lacks '$text'"
    done
  fi
fi

# The dev package: each .pc names the package's prefix and a library that it holds.
for header in json/value.hpp openrpc/json.hpp openrpc/transport.hpp indexer_sdk/client.hpp proc_sdk/builders.hpp; do
  [ -f "$root/usr/include/velk/$header" ] || fail "no header velk/$header"
done
# The bash completion, as bash-completion would load it from the package.
completion=$root/usr/share/bash-completion/completions/velk_indexer
[ -f "$completion" ] || fail "no bash completion"
[ -f "$root/usr/share/zsh/vendor-completions/_velk_indexer" ] || fail "no zsh completion"
[ -f "$root/usr/share/fish/vendor_completions.d/velk_indexer.fish" ] || fail "no fish completion"
replies=$(bash -c 'source "$1"; COMP_WORDS=(velk_indexer db ""); COMP_CWORD=2; _velk_indexer; echo "${COMPREPLY[*]}"' _ "$completion")
for word in list create delete info; do
  [[ " $replies " == *" $word "* ]] || fail "bash completion of 'velk_indexer db ' lacks $word: '$replies'"
done

config=$(find "$root/usr/lib" -path '*/cmake/velk/velk-config.cmake')
[ -n "$config" ] || fail "no CMake package"
for file in velk-config-version.cmake velkTargets.cmake; do
  [ -f "$(dirname "$config")/$file" ] || fail "no $file beside velk-config.cmake"
done
pcs=$(find "$root/usr/lib" -name 'velk-*.pc' | sort)
for pc in velk-openrpc velk-openrpc-transport velk-indexer-sdk velk-proc-sdk; do
  grep -q "/$pc.pc$" <<<"$pcs" || fail "no $pc.pc"
done
for pc in $pcs; do
  grep -qx 'prefix=/usr' "$pc" || fail "$(basename "$pc") does not name the prefix /usr"
  lib=$(sed -n 's/^Libs:.* -l\([^ ]*\).*/\1/p' "$pc")
  # A header-only library's has no Libs.
  grep -q '^Libs:' "$pc" || continue
  [ -n "$(find "$root/usr/lib" -name "lib$lib.a" -o -name "lib$lib.so")" ] ||
    fail "$(basename "$pc") names lib$lib, which the package lacks"
done
# The example of the dev package builds against the package, as its CMakeLists.txt says.
examples=$root/usr/share/doc/libvelk-dev/examples
[ -f "$examples/index_client.cpp" ] && [ -f "$examples/CMakeLists.txt" ] || fail "no examples in the dev package"
if [ -z "${LD_LIBRARY_PATH}" ]; then  # a static build's package: nothing to find at run time
  cmake -S "$examples" -B "$work/example" -DCMAKE_PREFIX_PATH="$root/usr" >"$work/example.log" 2>&1 &&
    cmake --build "$work/example" -j"$(nproc)" >>"$work/example.log" 2>&1 ||
    { cat "$work/example.log" >&2; fail "the dev package's example does not build against it"; }
  [ -x "$work/example/index_client" ] || fail "the example built no index_client"
fi
# Multi-Arch: the program is foreign, the libraries and their development files the same.
[ "$(dpkg-deb -f "$runtime" Multi-Arch)" = foreign ] || fail "velk-indexer is not Multi-Arch: foreign"
[ "$(dpkg-deb -f "$dev" Multi-Arch)" = same ] || fail "libvelk-dev is not Multi-Arch: same"
# The copyright file is machine-readable, the changelog holds release notes.
grep -qx 'License: MIT' "$root/usr/share/doc/velk-indexer/copyright" || fail "copyright file without a License field"
zcat "$root/usr/share/doc/velk-indexer/changelog.gz" | grep -q "^velk-indexer ($version) " || fail "changelog without this version"
# Errors fail (lintian's exit status); warnings are shown.
if command -v lintian >/dev/null; then
  lintian --fail-on error --tag-display-limit 0 "$work/out"/*.deb || fail "lintian reports errors"
else
  echo "no lintian: packages not checked"
fi
echo "packages: $(cd "$work/out" && ls ./*.deb | xargs -n1 basename | tr '\n' ' ')"
