#!/bin/bash
# Checks each image's read-only-after-relocation segment (GNU_RELRO): that it begins where the
# image's writable segment does and that its sizes are sane, and that every page of it lies in
# one of the image's loaded segments. The loader makes those pages read-only once it has
# relocated the image; a page that no segment maps makes it refuse the image ("cannot apply
# additional memory protection after relocation"). mold 1.10 began the segment at the image's
# thread-local sections even when the first of them held no initial data (.tbss) and lay before
# the writable segment, some bytes before it or, past a page boundary, in a page nothing maps;
# the top CMakeLists.txt says how every image avoids it. The first check fails on every image
# that has that layout, the second only on those whose sizes happened to cross the boundary.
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
  loads=() writable=() relro=()
  while read -r type _ vaddr _ filesz memsz flags; do
    case $type in
      LOAD)
        loads+=("$(( vaddr & ~4095 )) $(( vaddr + memsz ))")
        [[ $flags == *W* ]] && writable+=("$(( vaddr ))") ;;
      GNU_RELRO) relro=("$(( vaddr ))" "$(( vaddr + memsz ))" "$(( filesz ))" "$(( memsz ))") ;;
    esac
  done < <(grep -E '^ +(LOAD|GNU_RELRO) ' <<<"$headers")
  verdict=ok
  if [ ${#relro[@]} -eq 4 ]; then
    starts=0
    for w in "${writable[@]}"; do (( w == relro[0] )) && starts=1; done
    if (( relro[2] < 0 || relro[2] > relro[3] )); then
      verdict="GNU_RELRO's file size is past its memory size"
    elif [ $starts = 0 ]; then
      verdict=$(printf 'GNU_RELRO begins at 0x%x, where no writable segment does' "${relro[0]}")
    else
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
  fi
  if [ "$verdict" != ok ]; then
    found=1
    echo "$image: $verdict"
    grep -E '^ +(LOAD|GNU_RELRO|TLS) ' <<<"$headers"
  fi
done
exit $found
