"""Soak run: many kept-alive clients over every route of the connector
executable while the stand-in misbehaves at random.

    python3 bench/soak [--seconds 600] [--clients 32] [--seed N] [--warm-up 10] [--heaptrack RAW]

(or `python3 -m bench.soak` from the source folder, or `python3 bench/soak.py`.)

Starts the stand-in and the connector with settings of their own (the
connector's TMPDIR is a private folder, so that leftover request directories
can be counted). Each client is a thread with one http.client connection,
reused for every request and opened anew only when the server has closed it.
The clients ask for the health check, artist searches, drafts at once and as
jobs (polled until they end), job lookups, preflights, cookie pushes from the
listed extension, a few requests that must be refused and a few drafts whose
sender goes away halfway through the body (on a connection of their own).
Meanwhile the stand-in's faults are replaced every few seconds through its
control route: delays, 4xx/5xx statuses, HTML instead of JSON, refusals,
redirects, dropped connections, uploads cut off midway and corrupted on the
way. The baseline of threads and RSS is taken after a warm-up of fault-free
load by every client.

Checks, each failure counted as a violation (non-zero exit):
  - every reply is valid HTTP/1.1 with the full header set of the reply
    writer, in order, and a JSON body of the route's shape;
  - every status and outcome is one the faults in force while the request ran
    allow: exact (status, interface, message) where one set of faults covered
    the whole request, the outcomes any mix of the sets in force allows where
    the faults changed under it;
  - the server closes a connection only after a refusal that leaves the body
    unread, and never sends bytes nobody asked for;
  - a draft whose sender goes away halfway leaves no job, and so does a job
    refused as busy (503, past the connector's bound of running jobs);
  - every job reaches success or error, within a bound after the faults stop,
    and its entry never changes after that, until it is pushed out (404) by
    the connector's bound of finished entries;
  - no gadri-nadiro-* request directory is left at the end;
  - the connector's threads and RSS come back to their baseline after a quiet
    period, it is still running, and it printed nothing but its start line.

--heaptrack RAW records the connector's heap (heaptrack's preload library, raw
data into RAW; read it with heaptrack_interpret and heaptrack_print).

The modules, by concern: fixture (what the run gives the connector, and the
connector's bounds it relies on), faults (random fault sets and their
injection), oracle (the outcomes the faults in force allow), reply_checks
(the shape of every reply), phase (one phase's findings and counts), clients
(the client threads, their routes and draft forms), monitor (threads, RSS and
request folders of the connector), report (the summary) and run (the steps
of a run, in order).
"""

import os
import pathlib
import sys

# The run drives the built tree: the end-to-end harness and the connector's
# expected texts come from tests/e2e, the executables from build/bin.
_ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(_ROOT / "tests" / "e2e"))
os.environ.setdefault("GADRI_BIN_DIR", str(_ROOT / "build" / "bin"))
