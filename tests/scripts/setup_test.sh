#!/usr/bin/env bash
# scripts/setup against stand-ins for apt-get, dpkg-query and sudo: it
# installs what is missing, installs nothing when everything is there,
# stops with the list, installing nothing, when apt would remove a package,
# installs a package marked so without what it only recommends, and leaves
# enabled the user services that were, and no other.
#
#   setup_test.sh <source folder>
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/expect.sh"

# A copy of the script with one package list and the stand-ins first on PATH.
# $1: the case's folder; $2: the packages dpkg reports installed; $3: the
# packages apt's simulation would remove.
make_case() {
  local dir=$work/$1
  mkdir -p "$dir/scripts/packages" "$dir/bin"
  cp "$source_dir/scripts/setup" "$dir/scripts/setup"
  printf '# the case'"'"'s list\npresent\nmissing-one # a comment\n' >"$dir/scripts/packages/build.txt"
  cat >"$dir/bin/dpkg-query" <<FAKE
#!/bin/sh
for p in $2; do echo "\$p ii "; done
FAKE
  cat >"$dir/bin/apt-get" <<FAKE
#!/bin/sh
echo "\$*" >>"$dir/apt.log"
case " \$* " in
  *" -y "*)
    # As pipewire-pulse's maintainer script does for every user.
    mkdir -p "$dir/units/sockets.target.wants" "$dir/units/default.target.wants"
    ln -sf /usr/lib/systemd/user/new.socket "$dir/units/sockets.target.wants/new.socket"
    ln -sf /usr/lib/systemd/user/new.service "$dir/units/default.target.wants/new.service" ;;
  *" -s "*)
    echo "Inst missing-one (1.0 Debian:12 [amd64])"
    for p in $3; do echo "Remv \$p [0.3.65]"; done ;;
esac
FAKE
  printf '#!/bin/sh\nexec "$@"\n' >"$dir/bin/sudo"
  printf '#!/bin/sh\nexit 0\n' >"$dir/bin/node"
  printf '#!/bin/sh\nexit 0\n' >"$dir/bin/npm"
  chmod +x "$dir/bin/"*
  : >"$dir/apt.log"
  mkdir -p "$dir/units/sockets.target.wants"
  ln -s /usr/lib/systemd/user/old.socket "$dir/units/sockets.target.wants/old.socket"
}

run_case() {
  local dir=$work/$1
  set +e
  PATH="$dir/bin:$PATH" QUORL_SETUP_USER_UNITS="$dir/units" "$dir/scripts/setup" build >"$dir/out" 2>"$dir/err"
  echo $? >"$dir/status"
  set -e
}


# apt would take a desktop's sound away: nothing is installed, the list shown.
make_case removes "present" "pipewire-alsa pipewire-audio"
run_case removes
expect "a removal stops the set-up" [ "$(cat "$work/removes/status")" = 1 ]
expect "the removals are named" grep -q "^  pipewire-alsa$" "$work/removes/err"
expect "every removal is named" grep -q "^  pipewire-audio$" "$work/removes/err"
expect "apt only updated its indexes and simulated" \
  [ "$(cat "$work/removes/apt.log")" = "$(printf 'update -qq\n-s install missing-one')" ]

# Nothing to remove: the missing package is installed, never with removals.
make_case installs "present" ""
run_case installs
expect "an install without removals succeeds" [ "$(cat "$work/installs/status")" = 0 ]
expect "the missing package alone is installed, refusing removals" \
  grep -qx -- "install -y -q --no-remove missing-one" "$work/installs/apt.log"
expect "a user service the install enabled is disabled again" \
  [ ! -L "$work/installs/units/sockets.target.wants/new.socket" ]
expect "and so is every other it enabled, with its emptied folder" \
  [ ! -e "$work/installs/units/default.target.wants" ]
expect "a user service enabled before stays enabled" \
  [ -L "$work/installs/units/sockets.target.wants/old.socket" ]
expect "the set-up says which service it left alone" grep -q "new.socket" "$work/installs/out"

# A package marked "without-recommends" comes alone, the others as usual.
make_case bare "present" ""
printf 'compositor without-recommends # brings a desktop otherwise
' >>"$work/bare/scripts/packages/build.txt"
run_case bare
expect "an install with a bare package succeeds" [ "$(cat "$work/bare/status")" = 0 ]
expect "the usual package comes with its recommendations" \
  grep -qx -- "install -y -q --no-remove missing-one" "$work/bare/apt.log"
expect "the marked package comes without them" \
  grep -qx -- "install -y -q --no-remove --no-install-recommends compositor" "$work/bare/apt.log"
expect "and is simulated so first" \
  grep -qx -- "-s --no-install-recommends install compositor" "$work/bare/apt.log"

# Everything there: apt is not asked anything.
make_case complete "present missing-one" ""
run_case complete
expect "a complete machine succeeds" [ "$(cat "$work/complete/status")" = 0 ]
expect "a complete machine runs no apt" [ ! -s "$work/complete/apt.log" ]

# A Node.js older than the pages' tools accept is named, not left to npm.
make_case old-node "present missing-one" ""
printf '{\n  "engines": {\n    "node": ">=18.18"\n  }\n}\n' >"$work/old-node/package.json"
printf '#!/bin/sh\necho 16.20.2\n' >"$work/old-node/bin/node"
run_case old-node
expect "an old Node.js stops the set-up" [ "$(cat "$work/old-node/status")" = 1 ]
expect "and is named with what to install" grep -q "Node.js 16.20.2 is older than the 18.18" "$work/old-node/err"
printf '#!/bin/sh\necho 18.20.4\n' >"$work/old-node/bin/node"
run_case old-node
expect "Debian 12's Node.js is enough" [ "$(cat "$work/old-node/status")" = 0 ]

finish setup
