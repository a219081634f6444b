"""The summary of a run: what was asked and answered, the jobs, the faults,
the connector's threads, RSS and request folders, and the violations."""

import collections


def mib(n):
    return f"{n / (1 << 20):.1f} MiB"


def print_summary(phase, jobs, usage, monitor, *, ran, load, clients, seed):
    unended = sum(1 for e in jobs.values() if e is None)
    outcomes = collections.Counter(e["status"] for e in jobs.values() if e)
    print(f"soak: {ran:.0f} s, {clients} clients, seed {seed}, load average {load[0]:.2f} "
          f"{load[1]:.2f} {load[2]:.2f}")
    print(f"requests: {sum(phase.requests.values())} ({sum(phase.requests.values()) / ran:.0f}/s); "
          f"service-dependent outcomes judged exactly (one fault set in force): {phase.judged['exact']}, "
          f"against a mix of sets: {phase.judged['mixed']}")
    for route in sorted(phase.requests):
        statuses = ", ".join(f"{s}: {n}" for s, n in sorted(phase.statuses[route].items(), key=str))
        print(f"  {route:32} {phase.requests[route]:7}   {statuses}")
    print(f"jobs: {len(jobs)} started, {dict(outcomes)}, {unended} unended; longest "
          f"{max(phase.job_seconds, default=0):.1f} s")
    print(f"faults: {phase.epochs} sets, {phase.clean_epochs} of them empty; "
          + ", ".join(f"{k} {n}" for k, n in phase.fault_kinds.most_common()))
    print("  by operation: " + ", ".join(f"{k} {n}" for k, n in phase.fault_ops.most_common()))
    print(f"connections: {dict(phase.reconnects)}")
    print(f"connector threads: baseline {usage.base_threads}, peak {monitor.peak_threads}, final {usage.threads}")
    print(f"connector RSS: at start {mib(usage.cold_rss)}, baseline {mib(usage.base_rss)}, "
          f"peak {mib(monitor.peak_rss)}, final {mib(usage.rss)}")
    print(f"request directories: peak {monitor.peak_dirs}, left {len(usage.left)}")
    print(f"violations: {sum(phase.violation_count.values())}")
    for what, n in phase.violation_count.most_common():
        print(f"  {n:6}  {what}")
    for line in phase.violations[:20]:
        print(f"  - {line[:600]}")
