#!/bin/bash
# Checks that every page of each image's read-only-after-relocation segment (GNU_RELRO) lies in
# one of its loaded segments. The loader makes those pages read-only once it has relocated the
# image; a page that no segment maps makes it refuse the image ("cannot apply additional memory
# protection after relocation"), which mold 1.10 caused for an image whose thread-local sections
# began without initial data (the top CMakeLists.txt says how every image now avoids it).
#
#   check-relro.sh <image>...
#
# Prints each image at fault with its segments and exits 1 when there is one, 0 otherwise.
set -u
[ $# -gt 0 ] || { echo "usage: check-relro.sh <image>..." >&2; exit 2; }
found=0
for image in "$@"; do
  [ -f "$image" ] || { echo "check-relro: $image: no such file" >&2; exit 2; }
  headers=$(readelf -lW "$image") || exit 2
  # Each LOAD maps the pages from its address rounded down to its end; the loader protects the
  # pages from GNU_RELRO's address rounded down to its end rounded down.
  loads=() relro=()
  while read -r type _ vaddr _ _ memsz _; do
    case $type in
      LOAD) loads+=("$(( vaddr & ~4095 )) $(( vaddr + memsz ))") ;;
      GNU_RELRO) relro=("$vaddr" "$(( vaddr + memsz ))") ;;
    esac
  done < <(grep -E '^ +(LOAD|GNU_RELRO) ' <<<"$headers")
  verdict=ok
  if [ ${#relro[@]} -eq 2 ]; then
    for (( page = relro[0] & ~4095; page < (relro[1] & ~4095); page += 4096 )); do
      covered=0
      for load in "${loads[@]}"; do
        read -r lo hi <<<"$load"
        (( page >= lo && page < hi )) && { covered=1; break; }
      done
      if [ $covered = 0 ]; then
        verdict=$(printf 'page 0x%x of GNU_RELRO 0x%x-0x%x is in no loaded segment' "$page" "${relro[0]}" "${relro[1]}")
        break
      fi
    done
  fi
  if [ "$verdict" != ok ]; then
    found=1
    echo "$image: $verdict"
    grep -E '^ +(LOAD|GNU_RELRO|TLS) ' <<<"$headers"
  fi
done
exit $found
