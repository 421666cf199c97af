#!/usr/bin/python3
"""The network bench's peer (net_peer.c) counts what it says it counts: against a Linux namespace over a veth
pair (net_bench.PeerAlone, no emulator) every request of a bounded run is answered once and timed, a port
nobody listens on loses every request and the peer says so in its exit status, and a run stops at its count
or its time, whichever comes first. Needs root for the namespaces; skipped otherwise. Asserts counts and
bounds only, never a speed."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import net_bench  # noqa: E402


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("ip") and shutil.which("gcc"),
                     "needs root, iproute2 and gcc for a private pair of namespaces")
class PeerAgainstALinuxNamespace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        probe = f"kvx{os.getpid()}probe"
        if subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode != 0:
            raise unittest.SkipTest("no network namespace can be made on this machine")
        subprocess.run(["ip", "netns", "del", probe], capture_output=True)
        cls.tools = Path(tempfile.mkdtemp(prefix="kvxpeer"))
        cls.saved = (net_bench.WORK_DIR, dict(net_bench.HOST_TOOLS))
        net_bench.WORK_DIR = cls.tools
        net_bench.HOST_TOOLS.update(net_bench.build_host_tools())

    @classmethod
    def tearDownClass(cls):
        net_bench.WORK_DIR = cls.saved[0]
        net_bench.HOST_TOOLS.clear()
        net_bench.HOST_TOOLS.update(cls.saved[1])
        shutil.rmtree(cls.tools, ignore_errors=True)

    def setUp(self):
        self.alone = net_bench.PeerAlone().__enter__()
        self.addCleanup(self.alone.__exit__)

    def run_peer(self, *arguments):
        command = [str(net_bench.HOST_TOOLS["net_peer"]), *map(str, arguments)]
        done = subprocess.run(["ip", "netns", "exec", self.alone.names[0], *command], capture_output=True,
                              text=True, timeout=60)
        words = done.stdout.split()
        figures = {words[i]: float(words[i + 1]) for i in range(0, len(words) - 1, 2)}
        self.assertEqual(sorted(figures), sorted(net_bench.PEER_FIELDS), done.stdout + done.stderr)
        return done.returncode, figures

    def test_every_request_of_a_windowed_run_is_answered_once_and_timed(self):
        cases = [("icmp", net_bench.GUEST_IP), ("udp", net_bench.GUEST_IP, net_bench.UDP_PORT)]
        for target in cases:
            for window in (1, 16):
                with self.subTest(target=target[0], window=window):
                    status, figures = self.run_peer(*target, window, 2000, 30, 0)
                    self.assertEqual(status, 0)
                    self.assertEqual((figures["sent"], figures["answered"], figures["lost"], figures["late"]),
                                     (2000, 2000, 0, 0))
                    self.assertGreater(figures["median_us"], 0)
                    self.assertGreaterEqual(figures["p99_us"], figures["median_us"])
                    self.assertAlmostEqual(figures["rate"], figures["answered"] / figures["seconds"],
                                           delta=figures["rate"] * 0.01)

    def test_a_port_nobody_listens_on_loses_every_request_and_fails(self):
        status, figures = self.run_peer("udp", net_bench.GUEST_IP, net_bench.UDP_PORT + 1, 4, 12, 10, 0)
        self.assertEqual(status, 1)
        self.assertEqual((figures["sent"], figures["answered"], figures["lost"]), (12, 0, 12))

    def test_a_paced_run_stops_at_its_time_before_its_count(self):
        # One request every 20 ms for at most 0.3 s: at most 16 leave, however slow the host, of 1000 asked.
        status, figures = self.run_peer("icmp", net_bench.GUEST_IP, 1, 1000, 0.3, 20000)
        self.assertEqual(status, 0)
        self.assertGreaterEqual(figures["sent"], 1)
        self.assertLessEqual(figures["sent"], 16)
        self.assertEqual(figures["answered"] + figures["lost"], figures["sent"])


if __name__ == "__main__":
    unittest.main()
