#!/usr/bin/env bash
# Checks the sonames of the sibling interface libraries and that each exports
# nothing of its own but its registry pair.
# Usage: check_libraries.sh <folder of the libraries>
set -u
dir=$1
status=0

check() {  # file, soname, expected exported symbols (demangled, sorted, one a line)
  local file=$dir/$1 soname=$2 expected=$3
  local actual_soname actual
  actual_soname=$(readelf -d "$file" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
  if [[ $actual_soname != "$soname" ]]; then
    echo "FAIL $1: soname '$actual_soname', expected '$soname'"
    status=1
  fi
  # Defined dynamic symbols, without the linker's own markers.
  actual=$(nm -D --defined-only "$file" | awk '{print $3}' | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' |
           c++filt | sort)
  if [[ $actual != "$expected" ]]; then
    echo "FAIL $1: exports"
    echo "$actual"
    echo "expected"
    echo "$expected"
    status=1
  fi
}

pair() {  # type
  printf 'vek::kel::KelTypeTraits<%s, true>::libraryName\nvek::kel::KelTypeTraits<%s, true>::name\n' "$1" "$1" | sort
}

check libkel-icd-varnu.so.4.0 libkel-icd-varnu.so.4.0 ""
check libkel-wyb-varnu.so.4.0 libkel-wyb-varnu.so.4.0 ""
check libkel-dds-varnu.so.4.0 libkel-dds-varnu.so.4.0 ""
check libkel-icd-quenbirodal.so.0.2 libkel-icd-quenbirodal.so.0.2 "$(pair quenbirodal::AltAz)"
check libkel-wyb-quenbirodal.so.0.2 libkel-wyb-quenbirodal.so.0.2 ""
check libkel-dds-quenbirodal.so.0.2 libkel-dds-quenbirodal.so.0.2 ""
check libkel-icd-tulmerax.so.3.0 libkel-icd-tulmerax.so.3.0 ""
check libkel-icd-tulmeraxstroke.so.3.0 libkel-icd-tulmeraxstroke.so.3.0 "$(pair tulmerax::rous::Maneuver)"
[[ $status == 0 ]] && echo "sibling libraries ok"
exit $status
