#!/bin/sh
# Compiler launcher of the targets that build a precompiled header:
#   pch-launcher.sh <source root> <launcher and compiler...> <options...>
#
# Runs the compile as any other.  When the compile made a precompiled header
# (-o <file>.gch), it then writes <file>.gch.sum: a checksum of what the
# header was made from, the compiler's version, its options (with the source
# root left out, so every clone agrees) and the preprocessed text.  ccache
# hashes that small file instead of the header, which is over 100 MB, on
# every compile that includes it (sloppiness pch_external_checksum).
set -e
root=$1
shift
"$@"

out=
prev=
for a in "$@"; do
  [ "$prev" = "-o" ] && out=$a
  prev=$a
done
case $out in
  *.gch) ;;
  *) exit 0 ;;
esac

# The compiler and its options: everything after the launcher words (those
# before the first word naming a compiler), without the output and
# dependency-file options and without -fpch-preprocess, so that -E reads the
# headers' text rather than the header just made.
compiler=
options=
skip=0
for a in "$@"; do
  if [ -z "$compiler" ]; then
    case $a in
      */c++|*/g++|*/clang++|*/cc|*/gcc|*/clang|c++|g++|clang++) compiler=$a ;;
    esac
    continue
  fi
  if [ $skip = 1 ]; then skip=0; continue; fi
  case $a in
    -o|-MT|-MF) skip=1; continue ;;
    -MD|-fpch-preprocess) continue ;;  # -E must read the text, not the header
  esac
  options="$options $a"
done

{
  "$compiler" --version
  printf '%s\n' "$options" | sed "s|$root||g"
  # shellcheck disable=SC2086
  "$compiler" $options -E -P -o - 2>/dev/null
} | sha256sum | cut -d' ' -f1 >"$out.sum.tmp"
mv "$out.sum.tmp" "$out.sum"
