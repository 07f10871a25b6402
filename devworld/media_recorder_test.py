#!/usr/bin/env python3
"""The recorder of what reaches the media, with a loop device over a file on
it, as the power-loss states use it: the log holds every write, discard and
flush in the order the loop device sent them, and replaying it rebuilds the
file byte for byte.

  media_recorder_test.py MEDIA_RECORDER

Exit 77 (skipped, with the reason) without root, loop devices or FUSE.
"""
import os
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "lib"))
import crash_states as cs  # noqa: E402


def sh(cmd):
    return subprocess.run(cmd, shell=True, check=True, capture_output=True, text=True).stdout.strip()


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def main():
    recorder = sys.argv[1]
    if os.geteuid() != 0 or not os.path.exists("/dev/loop-control") or not os.path.exists("/dev/fuse"):
        print("SKIPPED: the recorder test needs root, loop devices and FUSE (/dev/fuse)")
        sys.exit(77)
    if os.environ.get("RECORDER_TEST_IN_NAMESPACE") != "1":
        # A mount namespace of its own: nothing is left mounted if it fails.
        env = dict(os.environ, RECORDER_TEST_IN_NAMESPACE="1")
        sys.exit(subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv,
                                env=env).returncode)
    work = tempfile.mkdtemp(prefix="media-recorder-test.", dir="/var/tmp")
    back, mnt, log = (os.path.join(work, d) for d in ("back", "mnt", "log"))
    for d in (back, mnt, log):
        os.mkdir(d)
    daemon = subprocess.Popen([recorder, back, mnt, log])
    try:
        for _ in range(50):
            if subprocess.run(["mountpoint", "-q", mnt]).returncode == 0:
                break
            time.sleep(0.1)
        else:
            fail("the recorder did not mount")
        for sector in (512, 4096):
            image = os.path.join(mnt, "disk-%d.img" % sector)
            sh("truncate -s 16M %s" % image)
            loop = sh("losetup -f --show --sector-size %d %s" % (sector, image))
            try:
                sh("dd if=/dev/urandom of=%s bs=4096 count=3 seek=5 conv=fsync status=none" % loop)
                sh("blkdiscard -o 0 -l 1048576 %s" % loop)
                os.path.exists(os.path.join(mnt, ".mark-between-%d" % sector))
                sh("dd if=/dev/urandom of=%s bs=1M count=3 seek=5 oflag=direct status=none" % loop)
                sh("dd if=/dev/urandom of=%s bs=%d count=1 seek=3 status=none" % (loop, sector))
                sh("sync %s" % loop)
            finally:
                sh("losetup -d %s" % loop)
    finally:
        subprocess.run(["umount", mnt])
        daemon.wait()

    names = {}
    for line in open(os.path.join(log, "files")):
        n, name = line.rstrip("\n").split(" ", 1)
        names[int(n)] = name
    raw = open(os.path.join(log, "log"), "rb").read()
    records = [cs.RECORD.unpack_from(raw, i) for i in range(0, len(raw), cs.RECORD.size)]
    data = open(os.path.join(log, "data"), "rb")

    def payload(r):
        data.seek(r[5])
        return data.read(r[4])

    if [r[0] for r in records] != list(range(1, len(records) + 1)):
        fail("the records are not numbered in order")
    for sector in (512, 4096):
        name = "/disk-%d.img" % sector
        ids = [n for n, v in names.items() if v == name]
        mine = [r for r in records if r[2] in ids or names.get(r[2]) == "mark:between-%d" % sector]
        kinds = [r[1] for r in mine]
        # The first writes and their flush, the discard, the mark, then the
        # later writes and their flush: in the order sent.
        first_fsync = kinds.index(cs.FSYNC, kinds.index(cs.WRITE))
        zero = kinds.index(cs.ZERO)
        mark = kinds.index(cs.MARK)
        if not first_fsync < zero < mark < len(kinds) - 1 or kinds[-1] != cs.FSYNC:
            fail("%d: records out of order: %s" % (sector, kinds))
        if mine[zero][3:5] != (0, 1 << 20):
            fail("%d: the discard is recorded as %s" % (sector, mine[zero][3:5]))
        writes = [r for r in mine if r[1] == cs.WRITE]
        if any(r[3] % sector or r[4] % sector for r in writes):
            fail("%d: a write that is not whole sectors" % sector)
        if sum(r[4] for r in writes[-10:]) < 3 << 20:
            fail("%d: the 3 MiB of direct writes are not all in the log" % sector)
        # Replaying every record rebuilds the file as it is.
        rebuilt = os.path.join(work, "rebuilt")
        open(rebuilt, "wb").close()
        with open(rebuilt, "r+b") as f:
            for r in mine:
                cs.apply(f, r, payload)
        if open(rebuilt, "rb").read() != open(os.path.join(back, name[1:]), "rb").read():
            fail("%d: the replayed log differs from the file" % sector)
    sh("rm -rf %s" % work)
    print("ok: %d records, replayed byte for byte on 512- and 4096-byte sectors" % len(records))


if __name__ == "__main__":
    main()
