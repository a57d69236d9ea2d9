#!/usr/bin/env python3
"""Turns the JSON output of ombrel_bench into the side-by-side table.

For every workload: the median over the repetitions of the time per row or
value of each path (raw C API, Ombrel, SQLiteCpp) and the ratios Ombrel/raw
and Ombrel/SQLiteCpp; then the heap allocations per accessor call; then the
targets with PASS or FAIL. All ratios are ratios of medians of one run.

Usage: report.py RESULTS.json [--smoke]
  --smoke  check only what does not depend on timing (errors, results that
           differ between paths, allocations); the timing targets are shown
           as "info".
Exit status: 0 when every checked target holds, 1 otherwise.
"""
import json
import statistics
import sys

PATHS = ("raw", "ombrel", "sqlitecpp")

# (workload, label, unit) in the order of the table.
TIMED = [
    ("read_by_index", "1 read pass by index (INTEGER, INTEGER, REAL, TEXT)", "row"),
    ("wide16_by_index", "2 16 columns, last column by index", "row"),
    ("wide16_by_name", "2 16 columns, last column by name", "row"),
    ("wide64_by_index", "2 64 columns, last column by index", "row"),
    ("wide64_by_name", "2 64 columns, last column by name", "row"),
    ("int64_tz_unset", "3 GetInt64, TZ unset", "value"),
    ("datetime_tz_unset", "3 GetDateTime, TZ unset", "value"),
    ("int64_tz_ny", "3 GetInt64, TZ=America/New_York", "value"),
    ("datetime_tz_ny", "3 GetDateTime, TZ=America/New_York", "value"),
    ("insert", "4 insert, Execute(sqlite3_stmt*), one transaction", "row"),
    ("update_texts", "5 UPDATE texts, Execute(strSql), one transaction", "value"),
    ("stmt_insert", "8 insert, CSQLite3Statement Bind x3 + Execute, one transaction", "row"),
    ("stmt_point_query", "8 point query re-run, Bind + Query + GetInt64", "query"),
]
# Shown beside the others, without a target of their own.
SHOWN = [
    ("restart_1", "7 First and a walk of 1 row (columns read again)", "walk"),
    ("restart_10", "7 First and a walk of 10 rows", "walk"),
    ("restart_100", "7 First and a walk of 100 rows", "walk"),
    ("restart_wide64", "7 First and a walk of 1 row of 64 columns", "walk"),
    ("fresh_1", "7 a query compiled, walked (1 row) and finalized", "walk"),
    ("fresh_100", "7 a query compiled, walked (100 rows) and finalized", "walk"),
    ("open_new_keyed", "7 open, key and close a new file", "open"),
    ("stmt_fresh_1", "8 a statement prepared, run for 1 row and finalized", "statement"),
    ("stmt_fresh_10", "8 a statement prepared, run for 10 rows and finalized", "statement"),
    ("stmt_fresh_100", "8 a statement prepared, run for 100 rows and finalized", "statement"),
]
STMT_OPS = ("Bind(int)", "Bind(int64)", "Bind(double)", "Execute", "Query")
ACCESSORS = ("GetInt", "GetInt64", "GetDouble", "GetDateTime", "GetDate", "GetTime")
QUERY_SIZES = (1, 10, 100, 1000, 10000)
ZONES = (("tz_unset", "TZ unset"), ("tz_ny", "TZ=America/New_York"))
ADVERSARIAL = (("adv_uniform", "uniform over 1970-3000"),
               ("adv_years", "one value per random year"),
               ("adv_changes", "next to changes of offset"))


def load(path):
    """Per (workload, path): the list of per-repetition values of that path's
    counter: ns per unit for timed workloads, allocations per call for the
    allocation counts."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    runs = {}
    errors = []
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration":
            continue
        workload = b["name"].split("/")[0]
        if b.get("error_occurred"):
            errors.append("%s: %s" % (workload, b.get("error_message", "error")))
            continue
        for p in PATHS:
            for counter in (p, "allocs_" + p, "differs_" + p):
                if counter in b:
                    runs.setdefault((workload, counter), []).append(b[counter])
    return data.get("context", {}), runs, errors


def median_ns(runs, workload, path):
    values = runs.get((workload, path), [])
    return statistics.median(values) if values else None


def max_allocs(runs, workload, path):
    values = runs.get((workload, "allocs_" + path), [])
    return max(values) if values else None


def differs(runs, workload):
    """The paths of which some pass gave other results than the raw path."""
    return [p for p in PATHS if any(runs.get((workload, "differs_" + p), []))]


def fmt_ns(value):
    if value is None:
        return "n/a"
    return "%.1f ns" % value if value < 1000 else "%.2f us" % (value / 1000)


def ratio(a, b):
    return a / b if a is not None and b is not None and b > 0 else None


def fmt_ratio(value):
    return "n/a" if value is None else "%.3f" % value


def main(argv):
    smoke = "--smoke" in argv[2:]
    context, runs, errors = load(argv[1])
    reps = max((len(runs.get((w, "raw"), [])) for w, _, _ in TIMED), default=0)
    lines = []
    out = lines.append

    out("Ombrel side-by-side benchmark, engine %s. Times: thread CPU time per row or value, "
        "median of %d repetition(s) per path, the paths taking turns (every 2000 rows in 1 and "
        "2, pass by pass in the others)%s."
        % (context.get("engine", "?"), reps, "; smoke run: short tables, no timing checks"
           if smoke else ""))
    out("")
    out("| workload | raw C | Ombrel | SQLiteCpp | Ombrel/raw | Ombrel/SQLiteCpp | target | result |")
    out("|---|---:|---:|---:|---:|---:|---|---|")

    checks = []  # (label, "value (target)", passed, or None when only shown)

    def check(label, value, limit, timing=True):
        if value is None:
            passed = False
        else:
            passed = value <= limit
        shown = None if (smoke and timing) else passed
        checks.append((label, "%s (<= %g)" % (fmt_ratio(value), limit), shown))
        return shown

    def verdict(shown):
        return "info" if shown is None else ("PASS" if shown else "FAIL")

    for workload, label, unit in TIMED:
        raw, omb, cpp = (median_ns(runs, workload, p) for p in PATHS)
        vs_cpp = ratio(omb, cpp)
        shown = check(label, vs_cpp, 1.0)
        checks.pop()  # judged on its own row, and summarized among the targets
        bad = differs(runs, workload)
        if bad:
            shown = False
            errors.append("%s: the results of %s differ from the raw C path's"
                          % (workload, ", ".join(bad)))
        out("| %s (per %s) | %s | %s | %s | %s | %s | Ombrel/SQLiteCpp <= 1.0 | %s |"
            % (label, unit, fmt_ns(raw), fmt_ns(omb), fmt_ns(cpp), fmt_ratio(ratio(omb, raw)),
               fmt_ratio(vs_cpp), verdict(shown)))

    for workload, label, unit in SHOWN:
        raw, omb, cpp = (median_ns(runs, workload, p) for p in PATHS)
        bad = differs(runs, workload)
        if bad:
            errors.append("%s: the results of %s differ from the raw C path's"
                          % (workload, ", ".join(bad)))
        out("| %s (per %s) | %s | %s | %s | %s | %s | | %s |"
            % (label, unit, fmt_ns(raw), fmt_ns(omb), fmt_ns(cpp), fmt_ratio(ratio(omb, raw)),
               fmt_ratio(ratio(omb, cpp)), "FAIL" if bad else "info"))

    def alloc_row(group, workload, label, worst):
        """One row of allocation counts; the worst Ombrel count so far."""
        counts = [max_allocs(runs, workload, p) for p in PATHS]
        omb = counts[1]
        if omb is not None and (worst is None or omb > worst[0]):
            worst = (omb, label if omb > 0 else "none allocates")
        passed = omb is not None and omb == 0
        bad = differs(runs, workload)
        if bad:
            passed = False
            errors.append("%s: the results of %s differ from the raw C path's"
                          % (workload, ", ".join(bad)))
        out("| %s heap allocations per %s | %s | %s | %s | | | Ombrel = 0 | %s |"
            % (group, label,
               *("n/a" if c is None else "%g" % c for c in counts), "PASS" if passed else "FAIL"))
        return worst

    worst_alloc = None
    for acc in ACCESSORS:
        for mode in ("index", "name"):
            worst_alloc = alloc_row("6", "allocs_%s_%s" % (acc, mode), "%s by %s" % (acc, mode),
                                    worst_alloc)
    worst_stmt_alloc = None
    for op in STMT_OPS:
        worst_stmt_alloc = alloc_row("8", "allocs_stmt_" + op, op, worst_stmt_alloc)

    def omb_ratio(num, den):
        return ratio(median_ns(runs, num, "ombrel"), median_ns(runs, den, "ombrel"))

    out("| **targets** | | | | | | | |")
    check("read pass by index, Ombrel/raw",
          ratio(median_ns(runs, "read_by_index", "ombrel"),
                median_ns(runs, "read_by_index", "raw")), 1.10)
    check("insert pass through Execute(sqlite3_stmt*), Ombrel/raw",
          ratio(median_ns(runs, "insert", "ombrel"), median_ns(runs, "insert", "raw")), 1.05)
    check("insert through CSQLite3Statement (Bind x3 + Execute), Ombrel/raw",
          ratio(median_ns(runs, "stmt_insert", "ombrel"), median_ns(runs, "stmt_insert", "raw")),
          1.05)
    check("bound point query re-run (Bind + Query + one read), Ombrel/raw",
          ratio(median_ns(runs, "stmt_point_query", "ombrel"),
                median_ns(runs, "stmt_point_query", "raw")), 1.10)
    check("16 columns: last column by name / by index (Ombrel)",
          omb_ratio("wide16_by_name", "wide16_by_index"), 1.2)
    check("64 columns: last column by name / by index (Ombrel)",
          omb_ratio("wide64_by_name", "wide64_by_index"), 1.2)
    check("GetDateTime pass / GetInt64 pass, TZ unset (Ombrel)",
          omb_ratio("datetime_tz_unset", "int64_tz_unset"), 1.3)
    check("GetDateTime pass / GetInt64 pass, TZ=America/New_York (Ombrel)",
          omb_ratio("datetime_tz_ny", "int64_tz_ny"), 1.3)
    vs_cpp = [(ratio(median_ns(runs, w, "ombrel"), median_ns(runs, w, "sqlitecpp")), w)
              for w, _, _ in TIMED]
    worst = (None, "a path has no result") if any(v is None for v, _ in vs_cpp) else max(vs_cpp)
    check("every workload, Ombrel/SQLiteCpp (highest: %s)" % worst[1], worst[0], 1.0)
    alloc_ok = worst_alloc is not None and worst_alloc[0] == 0
    checks.append(("heap allocations per GetInt*/GetDouble/GetDateTime/GetDate/GetTime call, "
                   "by index or name (highest: %s)" % (worst_alloc[1] if worst_alloc else "?"),
                   "%s (= 0)" % ("n/a" if worst_alloc is None else "%g" % worst_alloc[0]),
                   alloc_ok))
    stmt_alloc_ok = worst_stmt_alloc is not None and worst_stmt_alloc[0] == 0
    checks.append(("heap allocations per numeric Bind, per Execute and per re-run Query "
                   "(highest: %s)" % (worst_stmt_alloc[1] if worst_stmt_alloc else "?"),
                   "%s (= 0)" % ("n/a" if worst_stmt_alloc is None else "%g" % worst_stmt_alloc[0]),
                   stmt_alloc_ok))
    for label, target, shown in checks:
        out("| %s | | | | | | %s | %s |" % (label, target, verdict(shown)))

    # The date conversion against the plain sscanf + mktime pass.
    def raw_ratio(workload):
        bad = differs(runs, workload)
        if bad:
            errors.append("%s: the results of %s differ from the raw C path's"
                          % (workload, ", ".join(bad)))
        return ratio(median_ns(runs, workload, "ombrel"), median_ns(runs, workload, "raw"))

    date_checks = []

    def date_check(label, value, limit):
        passed = value is not None and value <= limit
        shown = None if smoke else passed
        date_checks.append(shown)
        return "%s (<= %g) %s" % (fmt_ratio(value), limit, verdict(shown))

    out("")
    out("GetDateTime against sscanf + mktime (Ombrel/raw, per query): queries of N rows, each "
        "compiled, stepped and finalized, with a fresh recordset per query or one reused.")
    out("")
    out("| rows per query | %s |" % " | ".join("%s, %s" % (z, how) for _, z in ZONES
                                             for how in ("fresh", "reused")))
    out("|---:|%s" % ("---|" * 4))
    for n in QUERY_SIZES:
        cells = []
        for zone, _ in ZONES:
            for reused in (False, True):
                workload = "query_%s%d_%s" % ("reused_" if reused else "", n, zone)
                cells.append(date_check(workload, raw_ratio(workload), 1.05 if n == 1 else 1.0))
        out("| %d | %s |" % (n, " | ".join(cells)))
    out("")
    out("| pass | %s |" % " | ".join(z for _, z in ZONES))
    out("|---|---|---|")
    out("| 200,000-row scan, GetDateTime pass / GetInt64 pass | %s |" % " | ".join(
        date_check(zone, omb_ratio("datetime_" + zone, "int64_" + zone), 1.3)
        for zone, _ in ZONES))
    for table, label in ADVERSARIAL:
        out("| %s, Ombrel/raw | %s |" % (label, " | ".join(
            date_check(table, raw_ratio("%s_%s" % (table, zone)), 1.1) for zone, _ in ZONES)))
    checks.append(("date conversion targets above",
                   "not judged in a smoke run" if smoke else "%d of %d hold" % (
                       sum(1 for c in date_checks if c), len(date_checks)),
                   None if smoke else all(date_checks)))
    out("")
    out("Date conversion targets: %s, %s" % (checks[-1][1], verdict(checks[-1][2])))

    for error in sorted(set(errors)):
        out("ERROR %s" % error)
    print("\n".join(lines))
    failed = bool(errors) or any(shown is False for _, _, shown in checks)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
