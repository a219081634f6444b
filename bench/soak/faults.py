"""Random fault sets for the stand-in, and the thread that keeps replacing them."""

import time

from .fixture import HEALTH_TIMEOUT

# Service operations as the stand-in names them in its fault table.
LANDING = "GET /legal/index"
LIST = "GET /legal/new-issue/list"
SINGER = "GET /legal/new-issue/singer-query"
TOKEN = "GET /file/getCosToken"
STORE = "PUT cos"
SAVE = "POST /legal/upload/saveFile"
DETAIL = "GET /legal/new-issue/detail"
CREATE = "POST /legal/new-issue/create"
UPDATE = "POST /legal/new-issue/update"
OPS = [LANDING, LIST, SINGER, TOKEN, STORE, SAVE, DETAIL, CREATE, UPDATE]
# A path that redirects to itself in every fault set, so that a call sent
# there loops until the client gives up, even when the faults change meanwhile.
LOOP = {"GET /legal/loop": {"redirect": "/legal/loop"}}


def random_fault(rng, op):
    """One fault for one operation, and its kind for the summary."""
    kinds = ["delay", "status", "html", "drop", "redirect", "refuse"]
    if op == STORE:
        # A store that answers 200 with HTML or JSON took nothing, yet the
        # outcome would hang on what earlier runs stored under the same key.
        kinds = ["delay", "status", "drop", "redirect", "cut", "corrupt"]
    if op == LIST and rng.random() < 0.08:
        return "long delay", {"delay": HEALTH_TIMEOUT + 2}
    kind = rng.choice(kinds)
    if kind == "delay":
        return kind, {"delay": round(rng.uniform(0.1, 2.5), 2)}
    if kind == "status":
        return kind, {"status": rng.choice([500, 502, 503, 504, 401, 429])}
    if kind == "html":
        return kind, rng.choice([{"html": True}, {"html": True, "status": 502}])
    if kind == "drop":
        return kind, {"drop": True}
    if kind == "redirect":
        # To a path the service does not have (404 HTML), or into the loop.
        # The store's redirects stay on the store's host, which answers them
        # all as uploads: they end in a failed upload either way.
        return kind, {"redirect": rng.choice(["/legal/moved", "/legal/loop"])}
    if kind == "refuse":
        refusal = {"code": rng.choice([1, 7, 403])}
        if rng.random() < 0.5:
            refusal["message"] = "模拟拒绝"
        return kind, {"refuse": refusal}
    if kind == "cut":
        return "dropped mid-upload", {"cut_after": rng.choice([0, 1024, 8000])}
    return kind, {"corrupt": True}


def random_faults(rng):
    """A set of faults for the next few seconds: none about a third of the time."""
    r = rng.random()
    if r < 0.3:
        return {}, []
    faults, kinds = {}, []
    for op in rng.sample(OPS, 1 if r < 0.8 else 2):
        kind, fault = random_fault(rng, op)
        faults[op] = fault
        kinds.append(kind)
    return faults, kinds


def inject(phase, stack, rng):
    """Replaces the stand-in's faults every few seconds until the phase stops, then clears them.
    Each set goes into the phase's timeline before it is sent, and the set before it ends
    only once the stand-in has answered: the timeline never misses a set in force."""
    while not phase.stop.is_set():
        faults, kinds = random_faults(rng)
        sent = time.monotonic()
        phase.timeline.begin(sent, faults)
        try:
            stack.faults({**faults, **LOOP})
        except Exception as e:  # noqa: BLE001 - the run would go on with faults nobody knows
            phase.violation("the stand-in's control route failed", e)
            phase.stop.set()
            return
        phase.timeline.applied(time.monotonic())
        phase.epochs += 1
        phase.clean_epochs += not faults
        phase.fault_kinds.update(kinds)
        phase.fault_ops.update(list(faults))
        long_delay = any(f.get("delay", 0) >= HEALTH_TIMEOUT for f in faults.values())
        phase.stop.wait(rng.uniform(20, 24) if long_delay else rng.uniform(2, 6))
    phase.timeline.begin(time.monotonic(), {})
    stack.faults(LOOP)
    phase.timeline.applied(time.monotonic())
