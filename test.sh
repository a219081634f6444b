#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
#
# Started as root (as CI starts it), it installs what is missing and then
# hands everything else to the unprivileged account gadri-test: a copy of the
# source tree of that account's own, in /var/lib/gadri-test/src, is built and
# tested as gadri-test, so that no test ever runs with root's power. Only the one test that needs two accounts (a
# client of one user refused by the connector of another) is then started by
# root, and it runs every program it starts as gadri-test or gadri-peer.
#
# Started as anyone else, it builds into build/ and runs the tests as that
# user. Every test program gets a HOME and a TMPDIR of
# its own (tests/support/in_private_dirs.sh).
set -euo pipefail
cd "$(dirname "$0")"
./install-deps.sh test windows

ACCOUNT=gadri-test
PEER=gadri-peer

if [ "$(id -u)" = 0 ]; then
  for account in "$ACCOUNT" "$PEER"; do
    if ! id -u "$account" >/dev/null 2>&1; then
      useradd --system --user-group --no-create-home --home-dir /nonexistent \
        --shell /usr/sbin/nologin "$account"
    fi
  done
  # The account's working folder, whatever its passwd entry says.
  home=/var/lib/$ACCOUNT
  if [ ! -e "$home" ]; then
    install -d -m 0700 -o "$ACCOUNT" -g "$(id -gn "$ACCOUNT")" "$home"
  fi
  if [ -L "$home" ] || [ ! -d "$home" ] || [ "$(stat -c %U "$home")" != "$ACCOUNT" ]; then
    echo "test.sh: $home must be a folder that the account $ACCOUNT owns" >&2
    exit 1
  fi
  as_account() {
    setpriv --reuid="$ACCOUNT" --regid="$ACCOUNT" --init-groups --reset-env -- \
      env HOME="$home" LANG=C.UTF-8 "$@"
  }
  # The account's copy of the source tree, refreshed each time by the account
  # itself (so nothing but its own files is ever in reach of the removal). Its
  # build trees, build/ and build-windows/ inside the copy as in any checkout,
  # are kept, so later runs build only what changed; the Windows libraries are
  # cached in the account's ~/.cache.
  src=$home/src
  as_account mkdir -p "$src"
  as_account find "$src" -mindepth 1 -maxdepth 1 ! -name build ! -name build-windows \
    -exec rm -rf --one-file-system -- {} +
  tar -C . --exclude=./.git --exclude='./build*' --exclude=./.demo -cf - . |
    as_account tar -C "$src" -xf -
  status=0
  as_account "$src/test.sh" || status=$?

  # The test of two accounts, started with the power to switch between them;
  # its folder must let both accounts through.
  run=$(mktemp -d /tmp/gadri-peer-run-XXXXXXXX)
  chmod 0755 "$run"
  (cd "$src/tests/e2e" &&
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME="$run" TMPDIR="$run" \
      GADRI_BIN_DIR="$src/build/bin" GADRI_SOURCE_DIR="$src" PYTHONDONTWRITEBYTECODE=1 \
      GADRI_PEER_ACCOUNTS="$ACCOUNT $PEER" GADRI_PEER_REQUIRED=1 python3 -m unittest -v test_peer_owner) || status=$?
  case $run in
    /tmp/gadri-peer-run-????????) rm -rf --one-file-system -- "$run" ;;
  esac
  exit "$status"
fi

BUILD=build
cmake --preset default >/dev/null
cmake --build "$BUILD"
# The whole run's temporary files in a folder of its own.
run=$(mktemp -d "${TMPDIR:-/tmp}/gadri-test-run-XXXXXXXX")
status=0
TMPDIR=$run ctest --test-dir "$BUILD" --output-on-failure --timeout 900 -j2 || status=$?

# The Windows programs, cross-built and tested under Wine. The libraries that
# Windows lacks are built once from Debian's sources (the first time about
# 15 minutes) and cached outside the work tree.
if [ "${GADRI_SKIP_WINDOWS:-0}" != 1 ]; then
  deps=$(packaging/windows/build-deps.sh)
  GADRI_WINDOWS_DEPS=$deps cmake --preset windows >/dev/null
  cmake --build build-windows
  TMPDIR=$run ctest --test-dir build-windows --output-on-failure --timeout 900 -j2 || status=$?
fi
case $run in
  "${TMPDIR:-/tmp}"/gadri-test-run-????????) rm -rf --one-file-system -- "$run" ;;
esac
exit "$status"
