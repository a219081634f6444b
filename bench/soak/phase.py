"""One phase of the run (the warm-up, then the soak): its clients' findings and counts."""

import collections
import threading

from .fixture import MAX_FINISHED_JOBS
from .oracle import Timeline, allowed_outcomes, outcome_matches


class Phase:
    def __init__(self, tag):
        self.tag = tag  # in titles and request ids, so that phases never share one
        self.timeline = Timeline()
        self.stop = threading.Event()
        self.stopped_at = None
        self.lock = threading.Lock()
        self.violations = []
        self.violation_count = collections.Counter()
        self.requests = collections.Counter()
        self.statuses = collections.defaultdict(collections.Counter)
        self.judged = collections.Counter()  # "exact" or "mixed"
        self.reconnects = collections.Counter()
        self.jobs = {}  # request id -> final entry, or None while running
        self.ended = 0  # jobs seen to end so far
        self.end_index = {}  # request id -> its place among the jobs seen to end
        self.clients = 0
        self.job_seconds = []
        self.fault_kinds = collections.Counter()
        self.fault_ops = collections.Counter()
        self.epochs = 0
        self.clean_epochs = 0
        self.full_candidates = None

    def violation(self, what, detail):
        with self.lock:
            self.violation_count[what] += 1
            if len(self.violations) < 60:
                self.violations.append(f"{what}: {detail}")

    def count(self, route, status, judged=None):
        with self.lock:
            self.requests[route] += 1
            self.statuses[route][status] += 1
            if judged:
                self.judged[judged] += 1

    def job_ended(self, request_id):
        with self.lock:
            self.end_index[request_id] = self.ended
            self.ended += 1

    def may_be_pushed_out(self, request_id):
        """The connector keeps MAX_FINISHED_JOBS finished entries, oldest out
        first. The clients see jobs end in nearly the connector's order: a job
        that ended after another may be seen first only while both ran at
        once, which no more jobs than clients do."""
        with self.lock:
            index = self.end_index.get(request_id)
            return index is not None and self.ended - index - 1 >= MAX_FINISHED_JOBS - self.clients

    def judge(self, route, calls, outcome_fn, success, actual, t0, t1, later_labels=None):
        """Holds an outcome against the faults in force from t0 to t1; returns
        "exact" where one set covered the span, "mixed" where several did."""
        fault_sets = self.timeline.during(t0, t1)
        possible = allowed_outcomes(fault_sets, calls, outcome_fn, success, later_labels)
        if not outcome_matches(actual, possible):
            self.violation(f"{route}: outcome not allowed by the faults in force",
                           f"got {actual}, allowed {sorted(possible, key=str)}, faults {fault_sets}")
        return "exact" if len(fault_sets) == 1 else "mixed"
