# tests/system/test_learning_tools.py
# The tools a learner uses to watch the system: ./kovex run --pcap captures every frame of the card (read back
# with tcpdump, an independent reader of the file), and ./kovex bootchart charts every start-up step the
# COM1 log shows. The network here is QEMU's user-mode network restricted to its virtual LAN, as ./kovex run
# sets it up: its DHCP server and gateway answer, nothing leaves the host.
import os
import re
import subprocess
import time
from pathlib import Path

import pytest

from kernel_build import BUILD_DIR
from timeouts import scaled
from test_front_door import KOVEX, kovex_env, on_a_terminal, read_until

ROOT = Path(__file__).resolve().parents[2]
TCPDUMP = "/usr/bin/tcpdump"


def tcpdump_lines(pcap):
    result = subprocess.run([TCPDUMP, "-n", "-r", str(pcap)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


@pytest.mark.skipif(not os.path.exists(TCPDUMP), reason="tcpdump is not installed")
def test_run_with_pcap_captures_a_dhcp_exchange_and_a_ping(tmp_path):
    pcap = tmp_path / "kovex.pcap"
    with on_a_terminal([KOVEX, "run", "--headless", "--pcap", str(pcap)], kovex_env(tmp_path)) as (
            master, slave, process, _):
        seen = bytearray()
        log_file = tmp_path / "com1.log"
        read_until(master, rb"Kovex#/> ", seen, timeout=300)   # the first run may build
        typed = len(seen)
        os.write(master, b"dhclient\r")
        deadline = time.monotonic() + scaled(60)
        while "Process ACK." not in log_file.read_text("latin-1"):
            assert time.monotonic() < deadline, "no DHCP ACK in the log:\n" + log_file.read_text("latin-1")[-2000:]
            time.sleep(0.2)
        read_until(master, rb"Kovex#/> $", seen, typed + 10, timeout=30)   # DHClient has let the terminal go
        # A PING that finds no ARP entry for the gateway yet may end with "Failed to resolve host." while
        # the ARP reply comes in; the second then finds it.
        for attempt in range(2):
            start = len(seen)
            os.write(master, b"ping 10.0.2.2\r")
            found = read_until(master, rb"Ping Reply: |Kovex#/> $", seen, start + 16, timeout=60)
            if found.group(0).startswith(b"Ping Reply"):
                break
        assert b"Ping Reply: " in seen[start:], bytes(seen[-1000:])
        os.write(master, b"\x03")
        read_until(master, rb"Kovex#/> $", seen, found.end(), timeout=30)   # the prompt is back
        os.write(master, b"\x1d")   # Ctrl+]: QEMU stops and closes the capture
        assert process.wait(scaled(30)) == 0
    lines = tcpdump_lines(pcap)
    text = "\n".join(lines)
    # QEMU's DHCP server is 10.0.2.2 and leases 10.0.2.15 first.
    assert re.search(r"0\.0\.0\.0\.68 > 255\.255\.255\.255\.67: BOOTP/DHCP, Request", text), text
    assert re.search(r"10\.0\.2\.2\.67 > \S+\.68: BOOTP/DHCP, Reply", text), text
    assert re.search(r"10\.0\.2\.15 > 10\.0\.2\.2: ICMP echo request", text), text
    assert re.search(r"10\.0\.2\.2 > 10\.0\.2\.15: ICMP echo reply", text), text


def step_names(log):
    """The start-up steps the COM1 log names, read here on their own: every line ending in an INIT marker."""
    names = set()
    for line in log.splitlines():
        match = re.match(r"^\s*[\d.]+ (.*?)[\s:]*(?:INIT (?:BEGIN|START)\.|\(INIT\) BEGIN)\s*$", line)
        if match:
            names.add(match.group(1))
    return names


def test_bootchart_draws_every_start_up_step_of_the_log(tmp_path):
    svg, log = tmp_path / "boot.svg", tmp_path / "com1.log"
    subprocess.run(["/usr/bin/python3", str(ROOT / "tools" / "bootchart.py"), "--build", str(BUILD_DIR),
                    "--out", str(svg), "--log", str(log)], check=True, timeout=scaled(300))
    names = step_names(log.read_text(encoding="latin-1"))
    # The boot brings these up in every configuration; the log must show them for the chart to mean anything.
    assert {"[GDT]", "[PMM]", "[PCI]", "[KERNEL] PROGMANAGER"} <= names, names
    drawn = set(re.findall(r">([^<>]+)</text>", svg.read_text()))
    unescaped = {t.replace("&amp;", "&").replace("&lt;", "<").replace("&gt;", ">") for t in drawn}
    assert names <= unescaped, names - unescaped
    assert "floor kernel: to its first byte" in unescaped
    # The totals are times measured: Kovex's own part lies inside its whole boot, and the floor kernel's boot
    # took time too.
    summary = re.search(r"\): ([\d.]+) ms of ([\d.]+) s; whole boot / floor kernel: ([\d.]+)<", svg.read_text())
    assert summary, svg.read_text()[-500:]
    own_ms, total, ratio = (float(g) for g in summary.groups())
    assert 0 < own_ms / 1000 < total and ratio > 0
