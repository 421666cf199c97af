# tests/system/test_large_directory.py
# LS of very large directories typed on COM2: every name arrives, the guest's timer keeps ticking while the
# listing runs (the command runs from the main loop, not inside the serial interrupt with interrupts off),
# and the time per entry stays flat from 4,000 entries (the root) to 64,000 (a directory in it). The volumes are laid on the host byte by
# byte (kovex_volume), with 32 KiB clusters, so the expected names come from the image, not from the kernel.
import re
import struct
import time

from kovex_volume import Volume, entry

PROMPT = "Kovex#/> "
CLUSTER_SECTORS = 64                      # 32 KiB clusters: 1,024 directory entries each
ENTRIES_PER_CLUSTER = CLUSTER_SECTORS * 512 // 32


def names(count):
    return [f"N{i:06d}" for i in range(count)]


def write_directory(volume, first_cluster, entries):
    """The entries over consecutive clusters from first_cluster on, chained; answers the next free cluster."""
    size = CLUSTER_SECTORS * 512
    raw = b"".join(entries)
    clusters = list(range(first_cluster, first_cluster + -(-len(raw) // size)))
    for i, cluster in enumerate(clusters):
        volume.write_cluster(cluster, raw[i * size:(i + 1) * size])
    volume.chain(clusters)
    return clusters[-1] + 1


def big_directories_image(path, small, large):
    """The root holds `small` empty files and the directory BIG, which holds `large` empty files."""
    root_clusters = -(-(small + 3) // ENTRIES_PER_CLUSTER)
    big_first = 1 + root_clusters
    big_clusters = -(-(large + 2) // ENTRIES_PER_CLUSTER)
    sectors = 4 + 1 + (big_first + big_clusters + 2) * CLUSTER_SECTORS
    volume = Volume(sectors, fat_sectors=1, sectors_per_cluster=CLUSTER_SECTORS)
    root = [entry(".", 1, directory=True), entry("..", 1, directory=True), entry("BIG", big_first, directory=True)]
    write_directory(volume, 1, root + [entry(name, 0) for name in names(small)])
    big = [entry(".", big_first, directory=True), entry("..", 1, directory=True)]
    write_directory(volume, big_first, big + [entry(name, 0) for name in names(large)])
    path.write_bytes(volume.bytes())
    return path


def ticks(kovex):
    return struct.unpack("<I", kovex.read_virtual(kovex.symbol("tick_counters") + 4, 4))[0]


def listing(kovex, directory, count):
    """LS in the directory over COM2; answers (names listed, guest ms taken, tick samples taken meanwhile)."""
    start = len(kovex.com2)
    kovex.com2_send(f"cd {directory}\r")
    prompt = f"Kovex#{directory}> "
    kovex.wait_for_com2(prompt, start=start)
    start = len(kovex.com2)
    before = ticks(kovex)
    kovex.com2_send("ls\r")
    samples = []
    done = re.compile(r"\r\n" + re.escape(prompt))
    deadline = time.monotonic() + 600
    while not done.search(kovex.com2, start):
        assert time.monotonic() < deadline, "LS did not finish within 10 minutes"
        samples.append(ticks(kovex))
        time.sleep(0.3)
    after = ticks(kovex)
    text = kovex.com2[start:]
    lines = text.split("\r\n")
    assert lines[0] == "ls "
    listed = [line[1:] for line in lines[1:-1]]   # each name follows one space
    return listed, after - before, samples


def test_ls_of_4000_and_64000_entries_on_com2_lists_every_name_while_the_clock_ticks(machine_factory, tmp_path):
    small, large = 4000, 64000
    image = big_directories_image(tmp_path / "big.img", small, large)
    kovex = machine_factory(com2=True, disks=[str(image)])
    kovex.wait_for_boot(timeout=180)
    kovex.wait_for_com2(PROMPT, timeout=60)

    listed, small_ms, _ = listing(kovex, "/disk/0", small)
    assert sorted(listed) == sorted([".", "..", "BIG"] + names(small))

    listed, large_ms, samples = listing(kovex, "/disk/0/BIG", large)
    assert sorted(listed) == sorted([".", ".."] + names(large))
    # The timer interrupt was served all along: the counter read while LS ran kept going up.
    assert len(samples) >= 3, f"LS of {large} entries took too little time to sample ({large_ms} ms)"
    assert all(later > earlier for earlier, later in zip(samples, samples[1:])), samples

    # A second LS of the same directory frees the first listing; it takes about as long as the first.
    _, again_ms, _ = listing(kovex, "/disk/0/BIG", large)
    small_rate, large_rate, again_rate = small_ms / small, large_ms / large, again_ms / large
    print(f"LS on COM2, guest ms per entry: {small} entries {small_rate:.3f}, {large} entries {large_rate:.3f}, "
          f"again {again_rate:.3f}")
    # Linear time: 16 times the entries costs about 16 times the time; a walk that indexes lists in a loop
    # costs 16 times more per entry. The bound is loose: the host may be busier in one part than another.
    assert large_rate < 6 * small_rate + 0.05, (small_rate, large_rate)
    assert again_rate < 3 * large_rate + 0.05, (large_rate, again_rate)
