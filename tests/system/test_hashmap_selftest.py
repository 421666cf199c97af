# tests/system/test_hashmap_selftest.py
# The hash-map self-test in the boot log: the dump of a 16-bucket map with load factor 0.1 after 35 distinct
# keys, then the value of the 22nd key. The expected dump is modelled here with Python's hashlib as the MD5.
import hashlib
import struct

BEGIN = "[KERNEL] HASHTABLE: TEST BEGIN. \r\n"
END = "[KERNEL] HASHTABLE: TEST END. \r\n"

# The keys the kernel puts, in order.
SELF_TEST_KEYS = [
    "alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliett", "kilo",
    "lima", "mike", "november", "oscar", "papa", "quebec", "romeo", "sierra", "tango", "uniform", "victor",
    "whiskey", "xray", "yankee", "zulu", "mercury", "venus", "earth", "mars", "jupiter", "saturn", "uranus",
    "neptune", "pluto",
]


def key_hash(key):
    """Exclusive or of the four little-endian words of the key's MD5 digest."""
    words = struct.unpack("<4I", hashlib.md5(key.encode("ascii")).digest())
    return words[0] ^ words[1] ^ words[2] ^ words[3]


def single(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def expected_dump(keys, buckets=16, load_factor=0.1):
    """The dump lines of a map that received the keys (all distinct) in order. Each put appends to its
    bucket's chain; a put that leaves more items than buckets x load factor (in single precision) doubles the
    buckets, re-appending the items in the order of walking the old buckets."""
    load_factor = single(load_factor)
    chains = [[] for _ in range(buckets)]
    for count, key in enumerate(keys, start=1):
        chains[key_hash(key) % len(chains)].append(key)
        if single(count) > single(single(len(chains)) * load_factor):
            grown = [[] for _ in range(2 * len(chains))]
            for chain in chains:
                for k in chain:
                    grown[key_hash(k) % len(grown)].append(k)
            chains = grown
    lines = []
    for index, chain in enumerate(chains):
        if chain:
            text = f'Map[{index}]->(0)="{chain[0]}"'
            text += "".join(f'->({k})="{key}"' for k, key in enumerate(chain[1:], start=1))
            lines.append(text + " \r\n")
    return lines, len(chains)


def test_boot_log_shows_the_hash_map_dump_and_the_22nd_value(kovex):
    end = kovex.wait_for_serial(END, timeout=30)
    log = kovex.serial
    begin = log.rindex(BEGIN, 0, end.start())
    body = log[begin + len(BEGIN):end.start()]

    lines, bucket_count = expected_dump(SELF_TEST_KEYS)
    assert bucket_count == 512
    assert any("->(1)=" in line for line in lines), "the keys should share at least one bucket"
    assert body == "".join(lines) + "400\r\n"
