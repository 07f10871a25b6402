#!/bin/sh
# The command-line front of the device world, as a script uses it: a phone
# boot changes data, a program fails at its call, the run stops with the
# flag set, and after a repair the next run finishes with the changed data
# kept. Exits 77 (skipped) where worlds cannot be made.
#
#   devworld/cli_test.sh PATH_TO_DEVWORLD
set -eu
dw=$1
if [ "${2:-}" != --in-session ]; then
  exec "$dw" session "$0" "$dw" --in-session
fi

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_status() {  # WANT COMMAND...
  want=$1
  shift
  set +e
  "$@"
  got=$?
  set -e
  [ "$got" = "$want" ] || fail "$* exited $got, want $want"
}

expect_status 2 "$dw" env            # no world yet
# Every run goes through a command prefix, as an emulator would run it.
printf '#!/bin/sh\necho "$*" >> /tmp/prefix.calls\nexec "$@"\n' >/tmp/prefix
chmod 755 /tmp/prefix
"$dw" make --sector 4096 --backup-mib 200 --prefix /tmp/prefix
eval "$("$dw" env)"
[ -b "$WORLD_DISK" ] || fail "no disk at $WORLD_DISK"
[ -L "$WORLD_BYNAME/userdata" ] || fail "no by-name link of userdata"
expect_status 1 "$dw" make          # one world per session
"$dw" layout --resize uboot=2 --line "block_based: 0"
grep -q '^partition: uboot 2 1$' "$WORLD_LAYOUT" || fail "layout file: $(cat "$WORLD_LAYOUT")"

# A boot of the phone: a new file in userdata, new bytes in misc.
misc_before=$("$dw" hash misc)
"$dw" boot
"$dw" write-file userdata media/0/Download/from-the-phone.txt "hello"
"$dw" write-bytes misc 512 deadbeef
"$dw" end-boot
[ "$("$dw" hash misc)" != "$misc_before" ] || fail "misc unchanged by write-bytes"

# The shrink of userdata fails (resize2fs's third call): nothing is changed.
"$dw" arm resize2fs 3 Exits 1
expect_status 0 "$dw" run --log "$WORLD_BACKUP/../first.log"
[ "$("$dw" calls resize2fs)" = 3 ] || fail "resize2fs called $("$dw" calls resize2fs) times"
"$dw" call-log resize2fs | grep -q '^3: -e -f ' || fail "third resize2fs call: $("$dw" call-log resize2fs)"
[ "$("$dw" flag)" = "<absent>" ] || fail "flag: $("$dw" flag)"
expect_status 0 "$dw" problems

# Repaired, the next run finishes; the world's own judgement agrees, and
# the file written by the boot is at userdata's new place.
"$dw" repair
expect_status 4 "$dw" run --log "$WORLD_BACKUP/../second.log"
"$dw" verify || fail "not converged"
"$dw" files userdata | grep -q ' ./media/0/Download/from-the-phone.txt$' || fail "the boot's file is gone"
expect_status 1 "$dw" run --check --log /dev/null
[ -z "$("$dw" images)" ] || fail "images left: $("$dw" images)"

# Four runs, each behind the prefix: the failing one, the finishing one,
# the check run of verify, the check run above.
[ "$(grep -c -- "-c $WORLD_LAYOUT -d $WORLD_DISK" /tmp/prefix.calls)" = 4 ] ||
  fail "runs behind the prefix: $(cat /tmp/prefix.calls)"

# Back to the made disk: the first table again, the flag gone.
"$dw" reset
[ "$("$dw" flag)" = "<absent>" ] || fail "flag after reset: $("$dw" flag)"
expect_status 2 "$dw" run --check --log /dev/null
"$dw" destroy
expect_status 2 "$dw" env
echo "devworld command line: all checks passed"
