"""The outcome oracle: what each route may end with under the faults in force.

An outcome is ("ok", detail) or ("fail", status, interface, message), where a
message of None in an allowed outcome stands for any message. A fault set
covers a request's whole span or only part of it; for each service call of a
route the oracle takes every fault that some set in force put on it, and
allows every outcome that some choice among them leads to.
"""

import threading

from expected import (ARTIST_SEARCH_ROUTE, COOKIE_REFUSED, CREATE_DRAFT, DRAFT_DETAIL, DRAFT_LIST, DRAFTS_ROUTE,
                      HEALTH_LIST, HEALTH_ROUTE, LOGIN_LOST, NEW_DRAFT, NOT_JSON, UPDATE_DRAFT, artist_search)

from .faults import CREATE, DETAIL, LANDING, LIST, OPS, SAVE, SINGER, STORE, TOKEN, UPDATE
from .fixture import ARTIST, HEALTH_TIMEOUT

# The service calls of each route, in the order in which a run first makes them.
HEALTH_CALLS = [LANDING, LIST]
SEARCH_CALLS = [LANDING, SINGER]
DRAFT_CALLS = [LANDING, TOKEN, STORE, SAVE, LIST, DETAIL, CREATE, UPDATE]
# Names under which the pipeline reports a reply that is not JSON: the first
# call of each operation, and further calls of it made under another name
# (the read of the new draft), which meet a fault only when it came mid-run.
DRAFT_LABELS = {LIST: DRAFT_LIST, DETAIL: DRAFT_DETAIL, CREATE: CREATE_DRAFT, UPDATE: UPDATE_DRAFT}
LATER_DRAFT_LABELS = {DRAFT_DETAIL: NEW_DRAFT}


def redirect_loops(op, fault):
    return op == STORE or fault["redirect"] == "/legal/loop"


def health_outcome(op, f):
    """What a health check ends with when the call `op` meets fault f; None: it goes through."""
    down = ("fail", 503, HEALTH_ROUTE, None)
    if "delay" in f:
        return down if op == LIST and f["delay"] >= HEALTH_TIMEOUT else None
    if op == LANDING or "drop" in f:
        return down
    if "redirect" in f:
        return down if redirect_loops(op, f) else ("fail", 404, HEALTH_LIST, LOGIN_LOST)
    if "html" in f:
        status = f.get("status", 200)
        return ("fail", status, HEALTH_LIST, LOGIN_LOST if 400 <= status <= 599 else NOT_JSON)
    if "refuse" in f:
        return ("fail", 401, HEALTH_LIST, f["refuse"].get("message") or COOKIE_REFUSED)
    return ("fail", f["status"], HEALTH_LIST, LOGIN_LOST)


def search_outcome(op, f):
    if "delay" in f:
        return None
    down = ("fail", 503, ARTIST_SEARCH_ROUTE, None)
    if op == LANDING or "drop" in f:
        return down
    label = artist_search(ARTIST)
    if "redirect" in f:
        return down if redirect_loops(op, f) else ("fail", 404, label, NOT_JSON)
    if "html" in f:
        return ("fail", f.get("status", 200), label, NOT_JSON)
    # A JSON refusal of the search is read as a search without records.
    return ("ok", "empty")


def draft_outcome(op, f):
    if "delay" in f:
        return None
    if op in DRAFT_LABELS and "html" in f:
        return ("fail", f.get("status", 200), DRAFT_LABELS[op], NOT_JSON)
    if op in DRAFT_LABELS and "redirect" in f and not redirect_loops(op, f):
        return ("fail", 404, DRAFT_LABELS[op], NOT_JSON)
    return ("fail", 400, DRAFTS_ROUTE, None)


def possible_outcomes(calls, outcome, candidates, success):
    """Every outcome that some choice among the candidate faults of each call allows."""
    found = set()
    for op in calls:
        passes = False
        for fault in candidates.get(op, [None]):
            result = outcome(op, fault) if fault else None
            if result is None:
                passes = True
            else:
                found.add(result)
        if not passes:
            return found
    found.add(success)
    return found


def outcome_matches(actual, possible):
    for p in possible:
        if p[0] != actual[0]:
            continue
        if p[0] == "ok" and p == actual:
            return True
        if p[0] == "fail" and p[1:3] == actual[1:3] and (p[3] is None or p[3] == actual[3]):
            return True
    return False


class Timeline:
    """The fault sets in force, each with the span in which the stand-in may have applied it."""

    def __init__(self):
        self.lock = threading.Lock()
        self.epochs = [[0.0, None, {}]]  # [start, end or None, faults]: none until the first set

    def begin(self, sent, faults):
        with self.lock:
            self.epochs.append([sent, None, faults])

    def applied(self, answered):
        """The control request that started the newest set was answered: the one before ends."""
        with self.lock:
            if len(self.epochs) >= 2:
                self.epochs[-2][1] = answered

    def during(self, t0, t1):
        with self.lock:
            return [e[2] for e in self.epochs if e[0] <= t1 and (e[1] is None or e[1] >= t0)]


def candidates_of(fault_sets):
    """For each operation, the distinct faults (None for none) that the sets put on it."""
    out = {}
    for op in OPS:
        seen = []
        for faults in fault_sets:
            f = faults.get(op)
            if f not in seen:
                seen.append(f)
        out[op] = seen
    return out


def allowed_outcomes(fault_sets, calls, outcome_fn, success, later_labels=None):
    """The outcomes a route may end with while the given fault sets were in force. Where the
    faults changed under the request, a failure may also come from a later call of an
    operation that reports under another name."""
    possible = possible_outcomes(calls, outcome_fn, candidates_of(fault_sets), success)
    if len(fault_sets) > 1 and later_labels:
        possible |= {("fail", p[1], later_labels[p[2]], p[3]) for p in possible
                     if p[0] == "fail" and p[2] in later_labels}
    return possible
