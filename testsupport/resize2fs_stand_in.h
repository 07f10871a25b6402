#pragma once

// The device's resize2fs, made from e2fsprogs' own, for tests that stage it
// as /tmp/resize2fs: "-e -f DEV [BLOCKS]" resizes to BLOCKS 4 KiB blocks (or
// fills the partition), "-c FD -e -f -M DEV" writes the minimum size in
// 4 KiB blocks as one line to descriptor FD. Every call is appended to
// /tmp/resize2fs.calls; an argument vector of another shape exits with 99.

namespace testsupport {

inline constexpr char kResize2fsWrapper[] = R"(#!/bin/sh
echo "$*" >> /tmp/resize2fs.calls
if [ "$1" = -c ]; then
  [ $# -eq 6 ] && [ "$3 $4 $5" = "-e -f -M" ] || exit 99
  bs=$(/sbin/dumpe2fs -h "$6" 2>/dev/null | sed -n 's/^Block size: *//p')
  min=$(/sbin/resize2fs -P "$6" 2>/dev/null | sed -n 's/^Estimated minimum size of the filesystem: *//p')
  [ -n "$bs" ] && [ -n "$min" ] || exit 1
  echo $(( (min * bs + 4095) / 4096 )) >&"$2"
  exit 0
fi
[ "$1 $2" = "-e -f" ] || exit 99
case $# in
  3) exec /sbin/resize2fs -f "$3" ;;
  4) exec /sbin/resize2fs -f "$3" "$(( $4 * 4 ))K" ;;
esac
exit 99
)";

}  // namespace testsupport
