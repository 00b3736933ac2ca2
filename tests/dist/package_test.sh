#!/bin/bash
# Builds the Debian package from this build tree, unpacks it into a scratch
# root and checks that every file is where the unit and the man page say,
# that the dependencies name the packages of the libraries the programs link,
# and that the installed relay runs.
# Usage: package_test.sh CPACK_CONFIG SOURCE_DIR PROGRAM...
set -euo pipefail
config=$1 source_dir=$2
shift 2
programs=("$@")

for tool in dpkg-deb dpkg-shlibdeps readelf man col; do
  command -v $tool >/dev/null ||
    { echo "skipped: $tool is missing (Debian packages dpkg-dev, binutils and man-db)"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "$*"; status=1; }

cpack --config "$config" -B "$work/out" > "$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || { echo "expected one .deb:" "${debs[@]}"; exit 1; }
deb=${debs[0]}
root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"

mapfile -t units < <(find "$root" -path '*/lib/systemd/system/kestrum.service')
[ ${#units[@]} = 1 ] || { echo "expected one systemd unit, found: ${units[*]:-none}"; exit 1; }
unit=${units[0]}

# The unit names the program and the environment file.
exec_path=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
env_file=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
[ -x "$root$exec_path" ] || fail "ExecStart names $exec_path, which the package lacks"
[ -f "$root$env_file" ] || fail "EnvironmentFile names $env_file, which the package lacks"
grep -qxF "$env_file" "$work/control/conffiles" || fail "$env_file is not a conffile"
bin_dir=$(dirname "$exec_path")
for program in "${programs[@]}"; do
  [ -x "$root$bin_dir/$program" ] || fail "$program is not in $bin_dir"
done

# The man page, where Documentation=man:kestrum(1) finds it under the prefix
# of the programs; its FILES section names the unit and the environment file
# where the package puts them.
prefix=$(dirname "$bin_dir")
page=$root$prefix/share/man/man1/kestrum.1.gz
if [ -f "$page" ]; then
  files=$(LC_ALL=C MANWIDTH=80 man -l "$page" | col -bx |
          sed -n '/^FILES/,/^[A-Z]/s/^ \{7\}\(\/[^ ]*\)$/\1/p')
  for path in "${unit#$root}" "$env_file"; do
    grep -qxF "$path" <<< "$files" || fail "the man page's FILES lack $path"
  done
  for path in $files; do
    [ -e "$root$path" ] || fail "the man page names $path, which the package lacks"
  done
else
  fail "no man page at ${page#$root}"
fi

doc_dir=$root$prefix/share/doc/kestrum
[ -f "$doc_dir/README.md" ] || fail "no README.md in ${doc_dir#$root}"
if [ -f "$source_dir/LICENSE" ]; then
  [ -f "$doc_dir/copyright" ] || fail "no copyright in ${doc_dir#$root}"
fi

for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] && sh -n "$work/control/$script" || fail "$script is missing or broken"
done

# Every library a program needs belongs to a package that Depends names.
depends=$(dpkg-deb -f "$deb" Depends)
depends_names=$(tr ',|' '\n\n' <<< "$depends" | sed 's/^ *//; s/[ :].*//')
for program in "${programs[@]}"; do
  binary=$root$bin_dir/$program
  [ -x "$binary" ] || continue
  for soname in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(ldd "$binary" | awk -v lib="$soname" '$1 == lib { print $3 }')
    owner=$(dpkg -S "$(realpath "$path")" 2>/dev/null || dpkg -S "$path" 2>/dev/null || true)
    owner=${owner%%:*}
    [ -n "$owner" ] || { fail "no package owns $soname ($path)"; continue; }
    grep -qxF "$owner" <<< "$depends_names" || fail "Depends lacks $owner for $soname: $depends"
  done
done

help=$("$root$exec_path" --help) || fail "the installed relay's --help failed"
[ "$(head -n 1 <<< "$help")" = "Usage: kestrum [-p=NUMBER]" ] || fail "unexpected help screen: $help"
exit $status
