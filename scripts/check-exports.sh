#!/bin/bash
# Checks that the given images (our shared libraries and programs) export none of the standard
# library's template code they instantiate (but the standard string's members, which the map
# keeps exported), and, with --run, that a program's system libraries
# bind to no such copy of ours when it starts.
#
#   check-exports.sh [--run <program> [<argument>...] --] <image>...
#
# In a sanitizer build our copies are instrumented and the system libraries are not: a system
# library bound to our copy of, say, std::set<uint64_t> runs it under the sanitizer's checks while
# only its own locks, which the sanitizer cannot see, order those calls (cmake/sanitizer-exports.map).
# Prints every such symbol and binding and exits 1 when there is one, 0 otherwise.
set -u

# Mangled names in the namespaces std and __gnu_cxx, with the special prefixes the map keeps
# out (guards of static members, thread-local wrappers, virtual tables); type information and
# function-local statics ("_ZZ", and their guards "_ZGVZ"), which must stay one object in the
# process, are not among them.
std_names='^_Z(GV|TH|TW|TV|TT|TC)?(N[KVRO]?[KVRO]?(S|9__gnu_cxx)|St)'
# The standard string's own members, which the map keeps exported on purpose.
string_members='^_ZNK?St7__cxx1112basic_string'

run=()
if [ "${1:-}" = --run ]; then
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do run+=("$1"); shift; done
  [ $# -gt 0 ] || { echo "check-exports: --run needs -- before the images" >&2; exit 2; }
  shift
fi
[ $# -gt 0 ] || { echo "usage: check-exports.sh [--run <program> [<argument>...] --] <image>..." >&2; exit 2; }

found=0
declare -A ours=()
for image in "$@"; do
  [ -f "$image" ] || { echo "check-exports: $image: no such file" >&2; exit 2; }
  ours[$(readlink -f "$image")]=1
  # Defined dynamic symbols with no version: a versioned one is the program's copy of a shared
  # library's data (a copy relocation, such as std::cerr), which must stay exported.
  bad=$(nm -D --defined-only "$image" | awk '{print $NF}' | grep -v '@' | grep -E "$std_names" | grep -vE "$string_members")
  if [ -n "$bad" ]; then
    found=1
    echo "$image exports the standard library's code it instantiates:"
    echo "$bad" | c++filt | sed 's/^/  /' | head -20
    n=$(echo "$bad" | wc -l)
    [ "$n" -gt 20 ] && echo "  ... $n in all"
  fi
done

if [ ${#run[@]} -gt 0 ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  LD_BIND_NOW=1 LD_DEBUG=bindings LD_DEBUG_OUTPUT="$tmp/bindings" "${run[@]}" > "$tmp/stdout" 2>&1
  status=$?
  if [ $status -ne 0 ]; then
    echo "check-exports: ${run[*]} ended with status $status:" >&2
    tail -20 "$tmp/stdout" >&2
    exit 2
  fi
  # "binding file <from> [0] to <to> [0]: normal symbol `<name>' [<version>]"
  cat "$tmp"/bindings.* | sed -n "s/^ *[0-9]*:[[:space:]]*binding file \(.*\) \[[0-9]*\] to \(.*\) \[[0-9]*\]: normal symbol \`\([^']*\)'.*/\1 \2 \3/p" \
    > "$tmp/all"
  [ -s "$tmp/all" ] || { echo "check-exports: no bindings recorded for ${run[*]}" >&2; exit 2; }
  # Images as the loader named them (relative to where the program ran, or through links).
  awk '{print $1; print $2}' "$tmp/all" | sort -u | while read -r path; do
    echo "path $path $(readlink -f "$path")"
  done > "$tmp/paths"
  awk 'FILENAME == ARGV[1] { real[$2] = $3; next } { print real[$1], real[$2], $3 }' \
    "$tmp/paths" "$tmp/all" > "$tmp/resolved"
  # Our images, and in each the names it exports with a shared library's version (the program's
  # copy of that library's data, such as std::cerr: a copy relocation, which must stay exported).
  for image in "${!ours[@]}"; do
    echo "image $image"
    nm -D --defined-only "$image" | awk '{print $NF}' | grep '@' | sed "s|@.*||; s|^|copy $image |"
  done > "$tmp/ours"
  awk -v std="$std_names" -v str="$string_members" '
    FILENAME == ARGV[1] { if ($1 == "image") ours[$2] = 1; else copy[$2 " " $3] = 1; next }
    !($1 in ours) && ($2 in ours) && $3 ~ std && $3 !~ str && !(($2 " " $3) in copy) { print $1 " binds to " $2 ": " $3 }
  ' "$tmp/ours" "$tmp/resolved" > "$tmp/bad"
  if [ -s "$tmp/bad" ]; then
    found=1
    c++filt < "$tmp/bad" | sort -u | head -40
    echo "$(sort -u "$tmp/bad" | wc -l) such bindings"
  fi
fi
exit $found
