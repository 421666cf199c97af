# tests/system/test_storage_power_cut.py
# Power cut before every disk write of a save (a new file, an overwrite, a shrink, a grow) and of DISK format,
# on a small image. One machine runs each operation through the gdbstub (the kernel's own save and format
# code, called from between two main-loop passes as a mounted volume would be written) with a hardware
# breakpoint on the IDE drive's sector-write hook: at every stop, before write k reaches the drive, the image
# file is exactly what a cut there leaves on the disk, and a copy of it is kept (a stop at a flush, the hook
# called with no sectors, is a cut after every write before it). QEMU's own count of the bytes written to the
# drive shows at every stop that the write before it has reached the drive whole (and that a stop is a new
# write, not the last one reported again). Each copy is then read on the
# host by kovexfs check and by an independent reader of the layout (kovex_volume.Reader): every file is its
# old content or its new one, byte for byte, and nothing else changed; at worst clusters are marked used by
# nobody (kovexfs repair frees them, and the volume checks clean after). A cut format leaves the old volume,
# no volume at all, or a clean new one that lists "." and "..". Some of the cut images boot, and Kovex lists
# the volume (or, after a cut format, finds none and reaches the prompt all the same).
import re
import struct
import subprocess

import kovex_volume as kv
from kernel_build import BUILD_DIR
from kernel_elf import elf_symbols
import terminal_view as tv
from terminal_view import run_at

KOVEXFS = BUILD_DIR / "kovexfs"
SECTORS = 2048                     # 1 MiB: a FAT of 3 sectors, clusters of 2 KiB
SECTOR_BYTES = 512
DRIVE = "ide0-hd0"                 # QEMU's name of the first IDE disk
OLD_VOLUME_FILES = {"keep": 3000, "over": 5000, "shrink": 5000, "grow": 1200}
# (file, new size, what a person did): the saves in the order they run on the one machine.
SAVES = [("new", 5000, "a new file"), ("over", 5000, "an overwrite"), ("shrink", 1200, "a shrink"),
         ("grow", 5000, "a grow")]


def content(name, size, generation):
    seed = sum(name.encode()) + 31 * generation
    return bytes((i * 7 + seed + i // 512) & 0xFF for i in range(size))


def kovexfs(*args):
    return subprocess.run([str(KOVEXFS), *map(str, args)], capture_output=True)


def check_findings(image):
    """kovexfs check's damage lines of the image (empty when clean)."""
    result = kovexfs("check", image)
    lines = [line for line in result.stdout.decode().splitlines() if line.startswith("damage:")]
    assert (result.returncode == 0) == (not lines), result.stdout.decode()
    return lines


def files_on(image):
    """{name: bytes} of the root's files, read by the layout reader alone."""
    reader = kv.Reader(image)
    try:
        return {name: reader.read("/", name) for name, _, directory, _, _ in reader.entries(reader.root_cluster)
                if not directory}
    finally:
        reader.close()


class Guest:
    """Calls into the stopped kernel through the gdbstub and keeps the image at every sector-write hook stop."""

    def __init__(self, machine, image):
        self.machine, self.image = machine, image
        symbols = elf_symbols()
        find = lambda pattern: [v for n, (v, *_) in symbols.items() if re.search(pattern, n)][0]
        self.writefile = find(r"fat32\d+writefile")
        self.format_device = find(r"StorageManagment\d+formatDevice")
        gdb = machine.gdb_between_passes()
        u32 = lambda address: struct.unpack("<I", gdb.read_memory(address, 4))[0]
        devices = find(r"StorageManagment12_GLOBAL__N_15stateE")   # the manager's state; storageDevices first
        self.device = u32(u32(u32(devices) + 4) + 4)   # the manager's list, its first node, its record
        self.volume = u32(u32(u32(self.device + 16) + 4) + 4)
        self.write_hook = u32(self.device + 20)
        # The connection stays open from here on: the machine runs only inside the calls below.

    def call(self, function, arguments, kill_before=None):
        """Runs function(arguments) in the guest; answers (its eax, the image before each sector write). The
        data go on the kernel stack above the call's frame; an argument that is a bytes object is replaced
        by the address it is put at."""
        gdb = self.machine.gdb_between_passes()
        regs = gdb.registers()
        frame = regs["esp"] - 0x2000                   # the call's own frames grow down from here
        place = frame + 0x100
        words = []
        for argument in arguments:
            if isinstance(argument, bytes):
                gdb.write_memory(place, argument)
                words.append(place)
                place += (len(argument) + 15) & ~15
            else:
                words.append(argument)
        assert place < regs["esp"] - 0x40
        gdb.write_memory(frame, struct.pack(f"<{1 + len(words)}I", regs["eip"], *words))
        gdb.set_register("esp", frame)
        gdb.set_register("eip", function)
        stops, back = [], None
        asked = None   # (QEMU's written bytes at the last write-hook stop, the bytes that write was asked for)
        for _ in range(400):   # bounded: a few dozen writes, and the redraws on the way
            gdb.hw_break(self.write_hook)
            gdb.hw_break(regs["eip"])
            gdb.cont()
            gdb.wait_stop(120)
            gdb.remove_hw_break(self.write_hook)
            gdb.remove_hw_break(regs["eip"])
            back = gdb.registers()
            at_hook, returned = back["eip"] == self.write_hook, back["esp"] == frame + 4
            if at_hook or returned:
                written = self.bytes_written()
                if asked is not None:   # the write before this stop is over: the drive has every byte of it
                    before, wanted = asked
                    assert written - before >= wanted, \
                        f"write {len(stops)} asked for {wanted} bytes and the drive took {written - before} before " \
                        f"the next stop" + (": the same stop reported twice" if written == before else "")
            if at_hook:
                count = struct.unpack("<I", gdb.read_memory(back["esp"] + 12, 4))[0]   # hook(device, first, count, ..)
                asked = (written, count * SECTOR_BYTES)
                stops.append(self.image.read_bytes())   # what a cut before this write leaves
                if len(stops) == kill_before:           # the power cut itself: QEMU killed here
                    self.machine.process.kill()
                    self.machine.process.wait()
                    return None, stops, None
            elif returned:
                break                                   # returned to the stop the call was made from
            gdb.step_off()
        assert back is not None and back["esp"] == frame + 4, "the call did not return"
        # Back where the call was made from, as if it had never run: the stop's own stack pointer again (the
        # registers a call may change are dead at a function's entry), so the next call starts from a real
        # main-loop state and not from this one's frame.
        gdb.set_register("esp", regs["esp"])
        gdb.set_register("eip", regs["eip"])
        self.last_words = words
        result = back["eax"]
        error_word = None
        if len(words) == 6:
            error_word = struct.unpack("<I", gdb.read_memory(words[5], 4))[0]
        return result, stops, error_word

    def bytes_written(self):
        """The bytes QEMU has written to the drive so far. The monitor answers only once a stop is whole: QEMU
        reports a stop to the gdbstub before it drains the drive's queue, and answers the monitor after, so the
        image file read after this holds every write the drive has taken."""
        drive = [d for d in self.machine.qmp("query-blockstats") if d["device"] == DRIVE][0]
        return drive["stats"]["wr_bytes"]

    def save(self, name, data):
        arguments = [self.volume, b"/\0", name.encode() + b"\0", len(data), data, struct.pack("<I", 0xAAAAAAAA)]
        _, stops, error = self.call(self.writefile, arguments)
        return error, stops


def test_a_power_cut_before_any_write_leaves_every_file_old_or_new(machine_factory, tmp_path):
    image = tmp_path / "disk.img"
    with open(image, "wb") as f:
        f.truncate(SECTORS * 512)
    assert kovexfs("format", image).returncode == 0
    expected = {}
    for name, size in OLD_VOLUME_FILES.items():
        expected[name] = content(name, size, 0)
        (tmp_path / name).write_bytes(expected[name])
        assert kovexfs("put", image, "/", name, tmp_path / name).returncode == 0
    assert check_findings(image) == []

    machine = machine_factory(disks=[str(image)], gdb=True)
    machine.wait_for_boot(timeout=120)
    assert "FAT32: volume found!" in machine.serial.split("\r\n")
    guest = Guest(machine, image)

    cuts = {}   # what a person did -> the images a cut before each of its writes leaves
    for name, size, what in SAVES:
        new = content(name, size, 1)
        error, stops = guest.save(name, new)
        assert error == 0, f"{what}: error {error}"
        assert len(stops) >= 3, f"{what}: {len(stops)} writes"
        for k, snapshot in enumerate(stops, start=1):
            cut = tmp_path / f"cut-{name}-{k}.img"
            cut.write_bytes(snapshot)
            files = files_on(cut)
            for other, old in expected.items():
                if other != name:
                    assert files.get(other) == old, f"{what}, cut before write {k}: {other} changed"
            assert files.get(name) in (expected.get(name), new), f"{what}, cut before write {k}: a torn file"
            findings = check_findings(cut)
            assert all("marked used by nobody" in line for line in findings), (what, k, findings)
        cuts[what] = stops
        expected[name] = new
        assert files_on(image) == expected, f"{what}: the finished save"
    assert check_findings(image) == []

    # DISK format, cut before each of its writes: the old volume, no volume, or a clean new one.
    formatted, stops, _ = guest.call(guest.format_device, [0])
    assert formatted & 0xFF == 1
    assert len(stops) >= 4
    for k, snapshot in enumerate(stops, start=1):
        cut = tmp_path / f"cut-format-{k}.img"
        cut.write_bytes(snapshot)
        listed = kovexfs("ls", cut)
        if k == 1:
            assert files_on(cut) == expected and check_findings(cut) == [], "no write yet: the old volume"
        elif listed.returncode == 0:
            # Only once every sector of the format is out (a cut before its last flush) may a volume show.
            assert snapshot == image.read_bytes(), \
                f"format cut before write {k}: a volume is detected half made\n{listed.stdout.decode()}"
        else:
            assert b"no Kovex FAT32 volume" in listed.stderr, listed.stderr
    listing = kovexfs("ls", image).stdout.decode().split("\n")
    assert [line.split()[:2] for line in listing if line] == [["dir", "."], ["dir", ".."]]
    assert check_findings(image) == []
    machine.stop()
    cuts["a format"] = stops

    # The image a stop shows is what a real cut leaves: QEMU killed before the format's third write leaves the
    # image of that stop, byte for byte.
    again = tmp_path / "killed.img"
    again.write_bytes(stops[0])
    victim = machine_factory(disks=[str(again)], gdb=True)
    victim.wait_for_boot(timeout=120)
    _, killed_stops, _ = Guest(victim, again).call(guest.format_device, [0], kill_before=3)
    assert victim.process.poll() is not None and len(killed_stops) == 3
    assert again.read_bytes() == stops[2]

    # A cut in the middle of each kind of save, and of the format, boots; the volume is listed (or is none).
    kinds = ["a new file", "a shrink", "a grow", "a format"]
    for start in range(0, len(kinds), 2):   # two machines at a time: each boots under TCG
        booted = {}
        for what in kinds[start:start + 2]:
            stops = cuts[what]
            cut = tmp_path / f"boot-{start}-{len(booted)}.img"
            cut.write_bytes(stops[len(stops) // 2])
            booted[what] = (cut, machine_factory(disks=[str(cut)]))
        for what, (cut, kovex) in booted.items():
            lists_the_volume(what, cut, kovex)


def lists_the_volume(what, cut, kovex):
    kovex.wait_for_boot(timeout=120)
    tv.wait_for(kovex, lambda rows: tv.PROMPT in rows, what=f"the prompt ({what})")
    log = kovex.serial.split("\r\n")
    assert not any("mounted read-only" in line for line in log), (what, log)
    if what == "a format":
        assert "FAT32: volume found!" not in log
        assert tv.run(kovex, "disk ls") == ["1 devices found", "0 - Device type: IDE,  Capacity: 1MB,  Transfer: DMA"]
        return
    names = set(files_on(cut))
    kovex.type_text("cd /disk/0\n")
    tv.wait_for(kovex, lambda rows: any(r.startswith("Kovex#/disk/0>") for r in rows), what="cd /disk/0")
    shown = {row.strip() for row in run_at(kovex, "ls", "Kovex#/disk/0>")}
    assert names <= shown, (what, shown)
    kovex.stop()
    # What the cut left, kovexfs repair frees; the files stay as they were.
    before = files_on(cut)
    assert kovexfs("repair", cut).returncode == 0
    assert check_findings(cut) == [] and files_on(cut) == before, what
