"""The connector process as the run measures it: threads, RSS and the request
folders in its TMPDIR, now and at their peak."""

import dataclasses
import os
import threading
import time

import harness


def proc_status(pid):
    """(threads, RSS in bytes) of a process."""
    fields = harness.proc_status(pid)
    return int(fields["Threads"]), int(fields["VmRSS"].split()[0]) << 10


def request_dirs(tmp):
    return [p for p in os.listdir(tmp) if p.startswith("gadri-nadiro-")]


def settle_threads(pid, target, bound):
    """Waits up to `bound` seconds for the threads to come down to `target`; returns their count."""
    deadline = time.monotonic() + bound
    while True:
        threads, _ = proc_status(pid)
        if threads <= target or time.monotonic() > deadline:
            return threads
        time.sleep(0.2)


@dataclasses.dataclass
class Usage:
    """The connector's figures at the points the run compares."""
    cold_rss: int = 0       # right after it started
    base_threads: int = 0   # the baseline, after the warm-up and a quiet moment
    base_rss: int = 0
    threads: int = 0        # at the end, after a quiet period
    rss: int = 0
    left: list = dataclasses.field(default_factory=list)  # request folders left at the end


class Monitor(threading.Thread):
    """Samples the connector twice a second for the peaks of its threads, RSS and request folders."""

    def __init__(self, pid, tmp):
        super().__init__(daemon=True)
        self.pid, self.tmp = pid, tmp
        self.peak_threads = self.peak_rss = self.peak_dirs = 0
        self.halt = threading.Event()

    def run(self):
        while not self.halt.wait(0.5):
            try:
                threads, rss = proc_status(self.pid)
            except OSError:
                return
            self.peak_threads = max(self.peak_threads, threads)
            self.peak_rss = max(self.peak_rss, rss)
            self.peak_dirs = max(self.peak_dirs, len(request_dirs(self.tmp)))
