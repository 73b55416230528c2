#!/usr/bin/python3
"""The report of a soak run: reads samples.csv, events.csv, run.json and problems.json of the run's
folder, prints one table and returns 1 when a figure grows without bound, a healthy device stood
still longer than its reconnect bound, or the run itself had a problem (a program that ended, a stop
that took too long, a fault that could not be injected).

Growth: a least-squares line over the second half of the run (start-up does not count), per hour.
A figure fails when that growth passes its limit, the line over the last third still rises, and the
lowest value of the last third lies at least a step above the lowest value where the second half
begins (so neither a spike nor a plateau after start-up counts):
  RSS              20 MB/h, step 2 MB
  descriptors      30 /h,   step 3
  threads          10 /h,   step 2
  DB connections    6 /h,   step 2
Stillness: a device's value time is the time column of its points in realtimedata_input (the newest
of them). At each sample it has stood still since then; the part of that after the last injected
fault window that concerns the device counts as healthy. A fault window runs from the fault's start
to its end plus the device's reconnect bound (a MariaDB restart concerns every device, with 30 s
more for the programs' database reconnect; the start-up is a window from 0 to the first fault). A
device fails when its healthy stillness passes its reconnect bound plus one sample interval.
"""
import csv
import json
import os
import sys

LIMITS = {  # suffix: (label, scale, unit, limit per hour, step)
    "rss_kb": ("RSS", 1 / 1024.0, "MB", 20.0, 2.0),
    "fds": ("descriptors", 1.0, "", 30.0, 3.0),
    "threads": ("threads", 1.0, "", 10.0, 2.0),
    "dbconn": ("DB connections", 1.0, "", 6.0, 2.0),
}
PROGRAMS = ("qorcore", "qorlogic", "qorSiemenseTCPCore1")
# A restarted program's start-up, from its start to its first values.
STARTUP_S = 30


def fit_slope(points):
    """Least-squares slope of (t, y) pairs, per second; None for fewer than 3."""
    if len(points) < 3:
        return None
    n = float(len(points))
    mt = sum(t for t, _ in points) / n
    my = sum(y for _, y in points) / n
    var = sum((t - mt) ** 2 for t, _ in points)
    if var == 0:
        return None
    return sum((t - mt) * (y - my) for t, y in points) / var


def load(folder):
    with open(os.path.join(folder, "run.json")) as f:
        meta = json.load(f)
    rows = []
    path = os.path.join(folder, "samples.csv")
    if os.path.exists(path):
        with open(path, newline="") as f:
            rows = list(csv.DictReader(f))
    events = []
    path = os.path.join(folder, "events.csv")
    if os.path.exists(path):
        with open(path, newline="") as f:
            for r in csv.reader(f):
                if len(r) == 4:
                    events.append((float(r[0]), float(r[1]), r[2], r[3]))
    problems = []
    path = os.path.join(folder, "problems.json")
    if os.path.exists(path):
        with open(path) as f:
            problems = json.load(f)
    return meta, rows, events, problems


def series(rows, column):
    out = []
    for r in rows:
        v = r.get(column, "")
        if v not in ("", None):
            out.append((float(r["t_s"]), float(v)))
    return out


def growth(rows, program, column, scale, limit, step, end):
    """(start value, end value, growth/h, last third growth/h, verdict) of one figure, over the samples
    of the program's last process (a restarted program starts afresh)."""
    pids = [r.get(program + "_pid", "") for r in rows if r.get(program + "_pid", "")]
    last_pid = pids[-1] if pids else None
    data = [(float(r["t_s"]), float(r[column]) * scale) for r in rows
            if r.get(column, "") not in ("", None) and r.get(program + "_pid", "") == last_pid]
    if not data:
        return None
    # A process started again skips its own start-up as well.
    first = data[0][0]
    begin = end / 2 if first <= end / 2 else max(end / 2, first + STARTUP_S * 2)
    half = [(t, y) for t, y in data if t >= begin]
    if len(half) < 3:
        return None
    # The last third of the run, or of the part of the second half the last process ran.
    third_from = half[0][0] + (end - half[0][0]) / 3
    third = [(t, y) for t, y in half if t >= third_from]
    slope = fit_slope(half)
    slope3 = fit_slope(third)
    per_h = slope * 3600 if slope is not None else 0.0
    per_h3 = slope3 * 3600 if slope3 is not None else 0.0
    early = [y for t, y in half if t < third_from] or [half[0][1]]
    late = [y for _, y in third] or [half[-1][1]]
    bad = per_h > limit and per_h3 > 0 and min(late) - min(early) >= step
    return half[0][1], half[-1][1], per_h, per_h3, "GROWS" if bad else "ok"


def excused(events, meta, kind):
    """The merged windows in which the device's value may stand still: the start-up, each fault of the
    device, each MariaDB restart and each restart of the program that reads the device, each to its
    end plus the device's reconnect bound. Windows less than a sample interval apart are merged."""
    bound = meta["bounds"][kind]
    windows = [(0.0, meta.get("warm_s", 60.0) + bound)]
    for start, stop, what, target in events:
        if target == kind:
            windows.append((start, stop + bound))
        elif target == "mariadb":
            windows.append((start, stop + bound + meta.get("db_reconnect_s", 30)))
        elif what.startswith("exit ") and (target == "qorcore" or (target == "qorSiemenseTCPCore1" and kind == "s7")):
            # Started again 10 s later, then a start-up of its own.
            windows.append((start, stop + 10 + STARTUP_S + bound))
    merged = []
    for a, b in sorted(windows):
        if merged and a <= merged[-1][1] + meta.get("sample_s", 10):
            merged[-1] = (merged[-1][0], max(merged[-1][1], b))
        else:
            merged.append((a, b))
    return merged


def stillness(rows, events, meta, kind, end):
    """(longest healthy stillness s, when, bound, any value seen, recoveries checked, recoveries missed)."""
    bound = meta["bounds"][kind]
    sample_s = meta.get("sample_s", 10)
    windows = excused(events, meta, kind)
    samples = []        # (t, time of the last value or None) where the database answered
    for r in rows:
        t = float(r["t_s"])
        age = r.get(kind + "_age_s", "")
        if age not in ("", None):
            samples.append((t, t - float(age)))
        elif r.get("dbuser_root", "") != "":
            samples.append((t, None))
    longest, when, last_value, seen = 0.0, None, 0.0, False
    for t, value in samples:
        if value is not None:
            last_value, seen = value, True
        if any(a <= t <= b for a, b in windows):
            continue
        since = max([last_value] + [b for a, b in windows if last_value <= b <= t])
        if t - since > longest:
            longest, when = t - since, t
    # Each window must end with a value newer than its start (by more than a write cycle), seen by the
    # first sample after it.
    checked, missed = 0, []
    for a, b in windows:
        after = [v for t, v in samples if b <= t <= b + sample_s + 1]
        if not after or b + sample_s > end:
            continue
        checked += 1
        if max([v for v in after if v is not None] or [-1.0]) <= a + 2:
            missed.append(a)
    return longest, when, bound, seen, checked, missed


def main(folder):
    if not os.path.exists(os.path.join(folder, "run.json")):
        problems = []
        if os.path.exists(os.path.join(folder, "problems.json")):
            with open(os.path.join(folder, "problems.json")) as f:
                problems = json.load(f)
        for p in problems or ["the run did not start"]:
            print("PROBLEM: " + p)
        print("result: FAILED")
        return 1
    meta, rows, events, problems = load(folder)
    end = max([float(r["t_s"]) for r in rows] or [0.0])
    sample_s = meta.get("sample_s", 10)
    failed = False
    lines = []
    header = ("%-34s %12s %12s %14s %14s %10s  %s"
              % ("figure (second half of the run)", "start", "end", "growth/h", "last third/h", "limit/h", "verdict"))
    lines.append(header)
    lines.append("-" * len(header))
    for program in PROGRAMS:
        for suffix, (label, scale, unit, limit, step) in LIMITS.items():
            g = growth(rows, program, program + "_" + suffix, scale, limit, step, end)
            if g is None:
                if series(rows, program + "_" + suffix):
                    lines.append("%-34s %s" % ("%s %s" % (program, label), "too few samples of its last process"))
                continue
            name = "%s %s%s" % (program, label, " (%s)" % unit if unit else "")
            lines.append("%-34s %12.1f %12.1f %+14.1f %+14.1f %10.0f  %s" % ((name,) + g[:4] + (limit, g[4])))
            failed |= g[4] != "ok"
    lines.append("")
    dev_header = ("%-34s %12s %12s %14s %12s  %s" % ("device (value time)", "still max s", "at s", "bound+sample s",
                                                      "back/faults", "verdict"))
    lines.append(dev_header)
    lines.append("-" * len(header))
    for kind in meta["bounds"]:
        if kind in meta.get("left_out", {}):
            lines.append("%-34s %12s %12s %14s %12s  left out: %s" % (kind, "-", "-", "-", "-", meta["left_out"][kind]))
            continue
        longest, when, bound, seen, checked, missed = stillness(rows, events, meta, kind, end)
        ok = seen and longest <= bound + sample_s and not missed
        failed |= not ok
        if not seen:
            verdict = "NO VALUE"
        elif missed:
            verdict = "NOT BACK within its bound after the window(s) from %s s" % ", ".join("%.0f" % a for a in missed)
        elif longest > bound + sample_s:
            verdict = "STOOD STILL"
        else:
            verdict = "ok"
        lines.append("%-34s %12.0f %12s %14d %12s  %s" % (kind, longest, "%.0f" % when if when is not None else "-",
                                                          bound + sample_s, "%d/%d" % (checked - len(missed), checked),
                                                          verdict))
    lines.append("")
    counts, exits = {}, {}
    for start, _, what, target in events:
        if what.startswith("exit "):
            exits.setdefault(target, []).append("%s at %.0f s" % (what, start))
        else:
            counts[what + " " + target] = counts.get(what + " " + target, 0) + 1
    lines.append("faults injected (%d): %s" % (sum(counts.values()),
                                               ", ".join("%s x%d" % kv for kv in sorted(counts.items()))))
    for program, items in sorted(exits.items()):
        lines.append("restarted by the supervisor: %s after %s" % (program, ", ".join(items)))
    lines.append("run: %.0f s, %d samples, folder %s" % (end, len(rows), folder))
    for p in problems:
        lines.append("PROBLEM: " + p)
        failed = True
    if len(rows) < 6:
        lines.append("PROBLEM: too few samples to judge")
        failed = True
    lines.append("result: %s" % ("FAILED" if failed else "passed"))
    text = "\n".join(lines)
    print(text)
    with open(os.path.join(folder, "report.txt"), "w") as f:
        f.write(text + "\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
