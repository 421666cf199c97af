#!/usr/bin/python3
"""Writes the FAT32 seed corpora (tests/fuzz/corpus/fat32_volume/ and fat32_repair/): small hand-laid volumes,
clean and damaged.

    /usr/bin/python3 tests/fuzz/make_seeds.py
"""
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "system"))
import kovex_volume as kv  # noqa: E402


def seeds():
    yield "clean", kv.sample_volume()
    v = kv.sample_volume()
    v.set_fat(4, 3)                       # DATA's chain loops
    yield "fat_loop", v
    v = kv.sample_volume()
    v.set_fat(3, kv.FAT_BAD)               # DATA runs into a bad-cluster mark
    yield "bad_mark", v
    v = kv.sample_volume()
    v.set_fat(3, 0x00FFFFFF)               # DATA's chain leaves the volume
    yield "out_of_range", v
    v = kv.sample_volume()
    v.write_cluster(2, bytes([0xE5, 0x41]) * 256)   # DOCS holds garbage
    yield "garbage_directory", v
    v = kv.Volume(12, sectors_per_cluster=2)
    yield "two_sector_clusters", v


def main():
    for corpus in ["fat32_volume", "fat32_repair"]:
        target = HERE / "corpus" / corpus
        target.mkdir(parents=True, exist_ok=True)
        for name, volume in seeds():
            (target / name).write_bytes(volume.bytes())


if __name__ == "__main__":
    main()
