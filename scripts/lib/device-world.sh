# A phone's storage as the repartitioner meets it in the recovery
# environment, made of real parts on this machine: a loop disk with a GPT
# holding a device's partitions (raw ones full of random bytes, ext4 system,
# cache and userdata holding files), the by-name links, /etc/recovery.fstab,
# the programs the update places in /tmp (e2fsck, resize2fs, pack, unpack),
# /sbin/path_wrapper, and a backup directory on a file system of its own.
#
# Source this file from a shell that runs as root inside a private mount
# namespace (unshare -m --propagation private): /tmp, /etc, /sbin and /dev
# are overlaid here, so nothing outside the namespace changes. The mount
# points /system, /cache and /data are made at the root if missing and
# removed again by the last world that leaves them.

WORLD_BYNAME=/dev/block/platform/sdio_emmc/by-name
# Partitions without a file system: their bytes are kept as they are.
WORLD_RAW="uboot sml trustos misc recovery miscdata boot prodnv"
WORLD_DIR=""
WORLD_DEV=""
WORLD_SECTOR=512
WORLD_MADE_POINTS=""

# world_init DIR SECTOR: the device's view of the machine, with DIR as the
# place for the disk image and the backup directory.
world_init() {
  WORLD_DIR=$1
  WORLD_SECTOR=$2
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  # The links point into a plain view of the kernel's /dev, which always
  # shows the partition nodes as they are now.
  mkdir /tmp/devview
  mount --bind /dev /tmp/devview
  for d in /etc /sbin /dev; do
    n=$(echo "$d" | tr / _)
    mkdir -p "/tmp/.up$n" "/tmp/.wk$n"
    mount -t overlay overlay -o "lowerdir=$d,upperdir=/tmp/.up$n,workdir=/tmp/.wk$n" "$d"
  done
  world_hold_mount_points
  mkdir -p "$WORLD_BYNAME" "$WORLD_DIR/look"
}

# The mount points at the root are shared with every other world on this
# machine (the tests' among them): one is made when missing, with a mark
# file in it; each world holds a shared lock on it while it lives; the last
# one to leave (the one that gets the lock exclusively) removes it when a
# world made it. Descriptors 7, 8 and 9 hold the locks.
world_hold_mount_points() {
  fdn=7
  for d in /system /cache /data; do
    mkdir "$d" 2>/dev/null && : >"$d/.full-run-world"
    eval "exec $fdn<\"$d\""
    flock -s "$fdn"
    WORLD_MADE_POINTS="$WORLD_MADE_POINTS $fdn:$d"
    fdn=$((fdn + 1))
  done
}

world_release_mount_points() {
  for held in $WORLD_MADE_POINTS; do
    fdn=${held%%:*} d=${held#*:}
    if flock -xn "$fdn"; then
      rm "$d/.full-run-world" 2>/dev/null && rmdir "$d"
    fi
    eval "exec $fdn<&-"
  done
  WORLD_MADE_POINTS=""
}

world_cleanup() {
  set +e
  world_unmount_all
  umount "$WORLD_DIR/backup" 2>/dev/null
  [ -n "$WORLD_DEV" ] && { partx -d "$WORLD_DEV" 2>/dev/null; losetup -d "$WORLD_DEV"; }
  world_release_mount_points
}

world_unmount_all() {
  for m in /system /cache /data "$WORLD_DIR/look"; do
    while mountpoint -q "$m" 2>/dev/null; do umount "$m" || break; done
  done
}

world_link_partitions() {
  partx -g -o NR,NAME "$WORLD_DEV" | while read -r nr name; do
    ln -sfn "/tmp/devview/${WORLD_DEV#/dev/}p$nr" "$WORLD_BYNAME/$name"
  done
}

# What the device's boot does: the kernel's partitions and the by-name links
# follow the table on the disk.
world_partitions_from_disk() {
  partx -d "$WORLD_DEV" 2>/dev/null || true
  partx -a "$WORLD_DEV"
  rm -f "$WORLD_BYNAME"/*
  world_link_partitions
}

# The link program of the device. BLKPG cannot move a partition, so all of
# them go and the new table's come.
world_stage_path_wrapper() {
  cat >/sbin/path_wrapper <<EOF
#!/bin/sh
partx -d $WORLD_DEV 2>/dev/null
partx -a $WORLD_DEV || exit 1
partx -g -o NR,NAME $WORLD_DEV | while read -r nr name; do
  ln -sfn "/tmp/devview/${WORLD_DEV#/dev/}p\$nr" "$WORLD_BYNAME/\$name"
done
EOF
  chmod 755 /sbin/path_wrapper
}

world_attach() {
  WORLD_DEV=$(losetup -f --show --sector-size "$WORLD_SECTOR" "$WORLD_DIR/disk.img")
  world_stage_path_wrapper
}

# The sample disk: 320 MiB, the partitions of a phone.
world_make_disk() {
  truncate -s 320M "$WORLD_DIR/disk.img"
  world_attach
  sgdisk -o \
    -n1:0:+1M -c1:uboot -n2:0:+1M -c2:sml -n3:0:+1M -c3:trustos -n4:0:+1M -c4:misc \
    -n5:0:+8M -c5:recovery -n6:0:+1M -c6:miscdata -n7:0:+8M -c7:boot -n8:0:+2M -c8:prodnv \
    -n9:0:+48M -c9:system -n10:0:+16M -c10:cache -n11:0:0 -c11:userdata "$WORLD_DEV" >/dev/null
  world_partitions_from_disk
}

# Contents: random bytes in the raw partitions, ext4 with files elsewhere.
world_fill() {
  for p in $WORLD_RAW; do
    size=$(blockdev --getsize64 "$WORLD_BYNAME/$p")
    echo "$size" >"$WORLD_DIR/size.$p"
    head -c "$size" /dev/urandom >"$WORLD_BYNAME/$p"
  done
  for p in system cache userdata; do mke2fs -q -F -t ext4 -b 4096 "$WORLD_BYNAME/$p"; done
  look=$WORLD_DIR/look
  mount "$WORLD_BYNAME/system" "$look"
  mkdir -p "$look/app/Demo" "$look/etc"
  head -c 3M /dev/urandom >"$look/app/Demo/Demo.apk"
  echo "ro.build.id=DEMO" >"$look/build.prop"
  echo "demo system" >"$look/etc/hosts"
  umount "$look"
  mount "$WORLD_BYNAME/userdata" "$look"
  mkdir -p "$look/media/0/DCIM" "$look/data/com.example.notes"
  for i in 1 2 3 4 5; do head -c "${i}M" /dev/urandom >"$look/media/0/DCIM/IMG_000$i.jpg"; done
  echo "remember the milk" >"$look/data/com.example.notes/notes.txt"
  umount "$look"
  mount "$WORLD_BYNAME/cache" "$look"
  echo "old cache" >"$look/stale.log"
  umount "$look"
}

# What the update places on the device.
world_stage_programs() {
  cat >/etc/recovery.fstab <<EOF
$WORLD_BYNAME/system /system ext4 ro wait
$WORLD_BYNAME/cache /cache ext4 noatime,nosuid,nodev wait
$WORLD_BYNAME/userdata /data ext4 noatime,nosuid,nodev wait
EOF
  cp /sbin/e2fsck /tmp/e2fsck
  : >/tmp/linker
  : >/tmp/linker64
  # resize2fs as the device's build speaks it: "-e -f DEV [BLOCKS]" resizes
  # to BLOCKS 4 KiB blocks (or fills the partition), "-c FD -e -f -M DEV"
  # writes the minimum size in 4 KiB blocks to descriptor FD.
  cat >/tmp/resize2fs <<'EOF'
#!/bin/sh
if [ "$1" = -c ]; then
  bs=$(/sbin/dumpe2fs -h "$6" 2>/dev/null | sed -n 's/^Block size: *//p')
  min=$(/sbin/resize2fs -P "$6" 2>/dev/null | sed -n 's/^Estimated minimum size of the filesystem: *//p')
  [ -n "$bs" ] && [ -n "$min" ] || exit 1
  echo $(( (min * bs + 4095) / 4096 )) >&"$2"
  exit 0
fi
case $# in
  3) exec /sbin/resize2fs -f "$3" ;;
  4) exec /sbin/resize2fs -f "$3" "$(( $4 * 4 ))K" ;;
esac
exit 2
EOF
  # pack -s DIR -p FILE ...: archive the tree; unpack -p FILE ...: restore it.
  printf '#!/bin/sh\nexec tar -C "$3" -cpf "$5" .\n' >/tmp/pack
  printf '#!/bin/sh\nexec tar -C /system -xpf "$3"\n' >/tmp/unpack
  chmod 755 /tmp/resize2fs /tmp/pack /tmp/unpack
}

# world_backup_dir MIB: the backup directory on a tmpfs of that size.
world_backup_dir() {
  mkdir -p "$WORLD_DIR/backup"
  mount -t tmpfs -o "size=$1M" tmpfs "$WORLD_DIR/backup"
}

# The layout file of the sample disk with trustos grown to 2 MiB: everything
# from trustos on moves; system is archived; cache is not kept.
world_layout() {
  cat <<'EOF'
config_version 1
partition: uboot 1 1
partition: sml 1 1
partition: trustos 2 1
partition: misc 1 1
partition: recovery 8 1
partition: miscdata 1 1
partition: boot 8 1
partition: prodnv 2 1
partition: system 48 1
partition: cache 16 0
partition: userdata 0 1
system_torlarate: 16
block_based: 0
EOF
}

# Every kept byte: the raw partitions (as long as they were at the start; a
# partition that grows keeps its contents at its start), and every file of
# system and userdata through a read-only mount.
world_fingerprint() {
  for p in $WORLD_RAW; do
    printf '%-10s %s\n' "$p" "$(head -c "$(cat "$WORLD_DIR/size.$p")" "$WORLD_BYNAME/$p" | sha256sum | cut -c1-16)"
  done
  for p in system userdata; do
    mount -o ro "$WORLD_BYNAME/$p" "$WORLD_DIR/look"
    (cd "$WORLD_DIR/look" && find . -type f ! -path './lost+found/*' | sort | while read -r f; do
      printf '%-10s %s  %s\n' "$p" "$(sha256sum <"$f" | cut -c1-16)" "$f"; done)
    umount "$WORLD_DIR/look"
  done
}

# The disk as the world starts it, for a series of runs on the same start.
world_save_pristine() {
  world_unmount_all
  sync
  cp --sparse=always "$WORLD_DIR/disk.img" "$WORLD_DIR/pristine.img"
}

world_restore_pristine() {
  world_unmount_all
  partx -d "$WORLD_DEV" 2>/dev/null || true
  losetup -d "$WORLD_DEV"
  cp --sparse=always "$WORLD_DIR/pristine.img" "$WORLD_DIR/disk.img"
  world_attach
  world_partitions_from_disk
  find "$WORLD_DIR/backup" -mindepth 1 -delete
}

# A reboot after the run was killed: what it left mounted is gone, and the
# kernel's partitions and the links follow the table on the disk.
world_reboot() {
  world_unmount_all
  sync
  world_partitions_from_disk
}
