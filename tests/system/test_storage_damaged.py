# tests/system/test_storage_damaged.py
# Damaged volumes are not written. Each kind of damage a save could turn into a loss (a FAT link into a free
# cluster, into another file's chain, the root or a directory; an entry on a free cluster; two files sharing
# one chain), laid by hand on the host (kovex_volume), boots: Kovex says the volume is mounted read-only and
# why, EDIT's save and DISK format are refused with that reason, and the image is unchanged byte for byte.
# kovexfs repair then mends it: kovexfs check calls it clean, the independent layout reader finds every file
# that could be read before (with kovexfs get) with the same bytes, and the repaired image takes a save.
import subprocess

import kovex_volume as kv
from kernel_build import BUILD_DIR
import terminal_view as tv

KOVEXFS = BUILD_DIR / "kovexfs"
SECTORS = 256


def volume_with_files():
    """/ holds DOCS (a directory with NOTE.TXT), DATA (clusters 3, 4) and LOG (clusters 6, 7)."""
    v = kv.Volume(SECTORS)
    data, log = bytes(range(256)) * 3, b"log line\n" * 100
    v.write_cluster(1, kv.entry(".", 1, directory=True) + kv.entry("..", 1, directory=True)
                    + kv.entry("DOCS", 2, directory=True) + kv.entry("DATA", 3, size=len(data))
                    + kv.entry("LOG", 6, size=len(log)))
    v.directory(2, 1, [kv.entry("NOTE", 5, size=11, extension="TXT")])
    v.file([3, 4], data)
    v.file([5], b"hello kovex")
    v.file([6, 7], log)
    return v


def link(cluster, value):
    return lambda v: v.set_fat(cluster, value)


def share_data_chain(v):
    entries = v.image[v.cluster_offset(1):v.cluster_offset(1) + 5 * 32]
    v.write_cluster(1, bytes(entries) + kv.entry("COPY", 3, size=768))


CASES = {
    "a FAT link into a free cluster": (link(3, 20), "chain runs into a free cluster after cluster 3"),
    "a FAT link into another file": (link(3, 6), "chains cross at cluster 6"),
    "an entry on a free cluster": (link(5, 0), "entry points at free cluster 5"),
    "two files on one chain": (share_data_chain, "chains cross at cluster 3"),
    "a file's chain into the root": (link(4, 1), "chains cross at cluster 1"),
    "a file's chain into a directory": (link(7, 2), "chains cross at cluster 2"),
}


def files_read_by(path, reader_only):
    """{path: bytes} of every file below the root and DOCS: as the layout reader follows it (reader_only),
    or as a person reads it with kovexfs get."""
    reader = kv.Reader(path)
    found = {}
    try:
        for directory in ["/", "DOCS"]:
            for name, _, is_directory, _, _ in reader.entries(reader.directory_cluster(directory)):
                if is_directory:
                    continue
                if reader_only:
                    found[f"{directory}/{name}"] = reader.read(directory, name)
                else:
                    got = subprocess.run([KOVEXFS, "get", path, directory, name], capture_output=True)
                    found[f"{directory}/{name}"] = got.stdout if got.returncode == 0 else b""
    finally:
        reader.close()
    return found


def refuses_to_write(what, kovex, path, before):
    reason = CASES[what][1]
    kovex.wait_for_boot(timeout=120)
    tv.wait_for(kovex, lambda rows: tv.PROMPT in rows, what=f"the prompt ({what})")
    log = kovex.serial.split("\r\n")
    assert f"FAT32: volume damaged, mounted read-only: {reason}" in " ".join(log), (what, log[-30:])
    refusal = tv.run(kovex, "disk format 0")
    assert refusal[0] == "Drive 0 not formatted: its volume is mounted read-only, damaged:", (what, refusal)
    assert refusal[1].startswith(reason) and refusal[2:] == ["Repair it on the host with ./kovex disk repair."]
    tv.change_directory(kovex, "/disk/0")
    tv.start_edit(kovex, "fresh")
    kovex.type_text("x")
    kovex.press("ctrl", "s")
    tv.wait_for(kovex, lambda rows: any("Not saved: the volume is read-only" in r for r in rows),
                what=f"the refused save ({what})")
    kovex.stop()
    assert path.read_bytes() == before, f"{what}: the image changed"


def test_a_damaged_volume_mounts_read_only_refuses_saves_and_repairs(machine_factory, tmp_path):
    images = {}
    for i, (what, (damage, _)) in enumerate(CASES.items()):
        v = volume_with_files()
        damage(v)
        path = tmp_path / f"damaged{i}.img"
        path.write_bytes(v.bytes())
        assert subprocess.run([KOVEXFS, "check", path], capture_output=True).returncode == 1, what
        images[what] = (path, v.bytes())

    names = list(images)
    for start in range(0, len(names), 3):   # a few machines at a time: each boots under TCG
        machines = {what: machine_factory(disks=[str(images[what][0])]) for what in names[start:start + 3]}
        for what, kovex in machines.items():
            refuses_to_write(what, kovex, *images[what])

    for what, (path, before) in images.items():
        readable = files_read_by(path, reader_only=False)
        repair = subprocess.run([KOVEXFS, "repair", path], capture_output=True)
        assert repair.returncode == 0, (what, repair.stdout.decode(), repair.stderr.decode())
        assert repair.stdout.decode().rstrip().endswith("clean"), what
        after = files_read_by(path, reader_only=True)
        for name, data in readable.items():
            if data:
                assert after.get(name) == data, f"{what}: {name} changed"

    # A repaired volume is written again.
    path = images["a FAT link into another file"][0]
    kovex = machine_factory(disks=[str(path)])
    kovex.wait_for_boot(timeout=120)
    tv.wait_for(kovex, lambda rows: tv.PROMPT in rows, what="the prompt")
    assert "mounted read-only" not in kovex.serial
    tv.change_directory(kovex, "/disk/0")
    tv.start_edit(kovex, "fresh")
    kovex.type_text("new words")
    kovex.press("ctrl", "s")
    tv.wait_for(kovex, lambda rows: any(r.endswith("saved") and "Not" not in r for r in rows), what="saved")
    kovex.stop()
    got = subprocess.run([KOVEXFS, "get", path, "/", "fresh"], capture_output=True)
    assert got.returncode == 0 and got.stdout == b"new words"
    assert subprocess.run([KOVEXFS, "check", path], capture_output=True).returncode == 0
