#!/bin/sh
# The emulated phone (devworld machine): the device build's arm64 programs
# under a real ARM kernel, the end state verified on this machine.
#
#   devworld/machine_test.sh DEVWORLD relayout-and-cut
#       the sample relayout (uboot grown: every partition after it moves)
#       and itemweld on its sample; then, from the same disk again, a power
#       cut as the phone formats system after the table write, a new boot
#       and the next run
#   devworld/machine_test.sh DEVWORLD held-partition
#       the recovery holds misc open: the kernel refuses the re-read and the
#       removal of misc, the run stops before anything is written through a
#       partition node (exit 0, flag set); after a real reboot the next run
#       finishes
#   devworld/machine_test.sh DEVWORLD held-partition-in-place
#       cache grows (userdata moves) while the recovery holds misc, which
#       stays: the kernel refuses the re-read, the program moves the
#       partitions through BLKPG, but the kernel names no partition it did
#       not read from the table itself (no PARTNAME), so userdata gets no
#       link and the run stops (exit 0, flag set); after a reboot the next
#       run finishes
#   devworld/machine_test.sh DEVWORLD failure-reboot-next
#       resize2fs fails as it grows userdata after its write-back: the run
#       fails (exit 0, flag set); after a real reboot the next run finishes
#
# Exits 77 (skipped, saying why) where the phone cannot be made: no
# qemu-system-aarch64, no fetched kernel (scripts/machine-deps), no arm64
# build (scripts/cross-build or scripts/release).
set -eu
dw=$1 case_name=$2
if [ "${3:-}" != --in-session ]; then
  exec "$dw" session "$0" "$dw" "$case_name" --in-session
fi

fail() { echo "FAIL: $*" >&2; exit 1; }
# Runs the phone; 77 ends the test as skipped.
machine() {
  set +e
  "$dw" machine run --quiet --console /tmp/console.log "$@"
  got=$?
  set -e
  if [ "$got" = 77 ]; then exit 77; fi
  return 0
}
expect() {  # WANT WHAT
  [ "$got" = "$1" ] || { sed -n '/machine: run starts/,$p' /tmp/console.log | tail -n 40 >&2; fail "$2: exit $got, want $1"; }
}
verify() {
  "$dw" verify || fail "$1: the world's verification found the differences above"
}

"$dw" make --backup ext4
"$dw" layout --resize uboot=2

case "$case_name" in
  relayout-and-cut)
    machine --itemweld
    expect 4 "the relayout on the phone"
    grep -q "^machine: itemweld's output is this build machine's" /tmp/console.log || fail "itemweld on the phone"
    # The kernel read the new table at the program's request.
    ! grep -q "The kernel is still using the old partition table" /tmp/console.log ||
      fail "the kernel refused the re-read with no partition open"
    verify "after the relayout"
    "$dw" reset
    machine --cut "child: /sbin/mke2fs started@2"
    expect 137 "the run cut as system is formatted"
    [ "$("$dw" flag)" = "repart_flag=1" ] || fail "the cut run left the flag $("$dw" flag)"
    machine
    expect 4 "the next run after the cut"
    verify "after the cut and the next run"
    ;;
  held-partition)
    machine --hold misc
    expect 0 "the run with misc held open"
    grep -q "The kernel is still using the old partition table" /tmp/console.log ||
      fail "the kernel took the re-read while misc was open"
    grep -q "nothing is written through the partition nodes before a restart" /tmp/console.log ||
      fail "the run did not stop before the write-backs"
    [ "$("$dw" flag)" = "repart_flag=1" ] || fail "the stopped run left the flag $("$dw" flag)"
    machine
    expect 4 "the next run after a reboot"
    verify "after the reboot and the next run"
    ;;
  held-partition-in-place)
    "$dw" layout --resize cache=32
    machine --hold misc
    expect 0 "the run with misc held open and cache grown"
    grep -q "The kernel is still using the old partition table" /tmp/console.log ||
      fail "the kernel took the re-read while misc was open"
    grep -q "userdata): the link .* does not lead to its node: nothing is written" /tmp/console.log ||
      fail "the run did not stop for userdata's link"
    [ "$("$dw" flag)" = "repart_flag=1" ] || fail "the stopped run left the flag $("$dw" flag)"
    machine
    expect 4 "the next run after a reboot"
    verify "after the reboot and the next run"
    ;;
  failure-reboot-next)
    machine --fail resize2fs@4
    expect 0 "the run whose grow of userdata fails"
    grep -q "^machine: /tmp/resize2fs fails at call 4" /tmp/console.log || fail "resize2fs did not fail"
    [ "$("$dw" flag)" = "repart_flag=1" ] || fail "the failed run left the flag $("$dw" flag)"
    machine
    expect 4 "the next run after a reboot"
    verify "after the failure, the reboot and the next run"
    ;;
  *) fail "no case $case_name" ;;
esac
echo "passed: $case_name"
