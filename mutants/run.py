"""Runs the suite against planted faults: each patch of this folder applied to
a scratch copy of the repository's tracked files, built and tested there.

    python mutants/run.py [--python PY] [--no-suite] [--timeout S] [NAME ...]

A mutant is caught when pytest fails on it. One that does not apply, does not
build, or whose witness (witness.py) gives the same output as the unpatched
build is broken: it says nothing about the suite, so it is no catch. Every
copy lives in build/mutants/NAME/ until the next run, with the full log of
its build and tests in log.txt.

Exit status: 0 when every mutant was caught, 1 when one survived or is
broken, 2 when the unpatched copy fails its own suite, since then every
mutant would look caught.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
WORK = ROOT / "build" / "mutants"
# The folder of the copy that no patch touches, the control for every mutant.
UNPATCHED = "unpatched"
PIP = ["-m", "pip", "install", "--disable-pip-version-check", "--quiet", "--no-build-isolation", "--no-deps"]
PYTEST = ["-m", "pytest", "-q", "-x", "-p", "no:cacheprovider"]

# The module is imported from another folder than expected whenever a stale
# build sits on the path: every test would then pass or fail for the wrong one.
CHECK_ORIGIN = """
import pathlib, sys, _taverlin
here = pathlib.Path(_taverlin.__file__).resolve()
site = pathlib.Path(sys.argv[1]).resolve()
sys.exit(None if site in here.parents else f"_taverlin was imported from {here}, not from {site}")
"""


class Outcome:
    def __init__(self, status, detail="", seconds=0.0, site=None):
        self.status = status
        self.detail = detail
        self.seconds = seconds
        self.site = site


def run(command, log, cwd, env=None, timeout=None):
    """Runs `command` with its output appended to `log`; returns its exit
    status, or None when it ran out of time (its process group is then ended)."""
    with open(log, "a", encoding="utf-8") as out:
        out.write(f"\n$ {' '.join(str(part) for part in command)}\n")
        out.flush()
        process = subprocess.Popen(
            command, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True
        )
        try:
            return process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            # A polite signal first: ninja, say, then stops the compilers it
            # started, which run in process groups of their own.
            os.killpg(process.pid, signal.SIGTERM)
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
            out.write(f"\n[ended after {timeout} s]\n")
            return None


def copy_tracked_files(destination):
    """The tracked files as they are in the work tree, uncommitted edits
    included, without the builds and caches beside them."""
    listing = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True, check=True).stdout
    for name in listing.decode().split("\0"):
        source = ROOT / name
        if name and source.is_file():
            target = destination / name
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, target)


def environment(**extra):
    env = dict(os.environ)
    # Warnings are errors, as in CI: a mutant must compile cleanly to count.
    env["TAVERLIN_WERROR"] = "ON"
    env.pop("PYTHONPATH", None)
    env.update(extra)
    return env


def prepare(name, python, log):
    """Copies, patches and builds one tree; returns its site folder, or an
    Outcome when that failed."""
    folder = WORK / name
    tree = folder / "tree"
    site = folder / "site"
    copy_tracked_files(tree)
    if name != UNPATCHED:
        # Without a ceiling, git would find the enclosing repository and
        # silently skip every path outside the scratch folder.
        env = environment(GIT_CEILING_DIRECTORIES=str(folder))
        if run(["git", "apply", "--verbose", str(HERE / f"{name}.patch")], log, cwd=tree, env=env) != 0:
            return Outcome("broken", "patch does not apply")
    build = [python, *PIP, "--target", str(site), "-C", "build-dir=build/{wheel_tag}", "."]
    if run(build, log, cwd=tree, env=environment()) != 0:
        return Outcome("broken", "does not build")
    if run([python, "-c", CHECK_ORIGIN, str(site)], log, cwd=tree, env=environment(PYTHONPATH=str(site))) != 0:
        return Outcome("broken", "module not from its own build")
    return site


def witness_output(name, python, site, log):
    """What witness.py prints for `name` with the module of `site`, and its
    exit status (None when it hung)."""
    env = environment(PYTHONPATH=str(site))
    command = [python, str(HERE / "witness.py"), name]
    try:
        result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
    except subprocess.TimeoutExpired:
        return None, ""
    with open(log, "a", encoding="utf-8") as out:
        out.write(f"\nwitness with {site}: exit {result.returncode}\n{result.stdout}{result.stderr}")
    return result.returncode, result.stdout


def first_failure(log, offset):
    """The id of the first failing test, from pytest's summary or, after a
    crash, from the test function in faulthandler's traceback. Only the log
    from `offset` on is pytest's."""
    with open(log, "rb") as file:
        file.seek(offset)
        text = file.read().decode(errors="replace")
    match = re.search(r"^(?:FAILED|ERROR) (.+?)(?: - .*)?$", text, re.MULTILINE)
    if match:
        return match.group(1)
    crash = text.find("Fatal Python error")
    if crash >= 0:
        frame = re.search(r'File "[^"]*/(tests/[^"]+\.py)", line \d+ in (test_\w+)', text[crash:])
        if frame:
            return f"{frame.group(1)}::{frame.group(2)} (crashed)"
        return "(crashed)"
    return ""


# Other suites may run on the machine meanwhile, and this one listens on
# local ports (the Dask example's cluster): a clash there would pass for a
# catch. A network namespace of its own, with just a loopback, keeps the
# runs apart where one can be made (as root).
ISOLATE = ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]


def can_isolate():
    try:
        return subprocess.run([*ISOLATE, "true"], capture_output=True).returncode == 0
    except OSError:
        return False


def run_suite(python, site, tree, log, timeout):
    env = environment(CI="true", PYTHONPATH=str(site))
    prefix = ISOLATE if can_isolate() else []
    offset = os.path.getsize(log)
    status = run([*prefix, python, *PYTEST], log, cwd=tree, env=env, timeout=timeout)
    if status is None:
        return "timeout", f"(no result after {timeout} s)"
    if status == 0:
        return "passed", ""
    # 1: a test failed; 2: interrupted, e.g. by a collection error; a
    # negative status: the interpreter died of a signal. Anything else is a
    # usage or internal error of pytest, which says nothing about the mutant.
    if status in (1, 2) or status < 0:
        return "failed", first_failure(log, offset) or f"(pytest exit {status})"
    return "error", f"pytest exit {status}"


def unpatched(python, timeout, suite):
    start = time.monotonic()
    log = WORK / UNPATCHED / "log.txt"
    site = prepare(UNPATCHED, python, log)
    if isinstance(site, Outcome):
        return site
    if suite:
        state, detail = run_suite(python, site, WORK / UNPATCHED / "tree", log, timeout)
        if state != "passed":
            return Outcome(f"suite {state}", detail, time.monotonic() - start)
    return Outcome("passed", "", time.monotonic() - start, site)


def mutant(name, python, reference_site, timeout, suite):
    start = time.monotonic()
    log = WORK / name / "log.txt"
    site = prepare(name, python, log)
    if isinstance(site, Outcome):
        site.seconds = time.monotonic() - start
        return site
    expected = witness_output(name, python, reference_site, log)
    if expected[0] != 0:
        return Outcome("broken", "its witness fails on the unpatched build", time.monotonic() - start)
    if witness_output(name, python, site, log) == expected:
        return Outcome("broken", "equivalent: its witness gives the unpatched output", time.monotonic() - start)
    if not suite:
        return Outcome("built", "witness differs", time.monotonic() - start)
    state, detail = run_suite(python, site, WORK / name / "tree", log, timeout)
    # A suite that hangs on a mutant would not go unnoticed either.
    status = {"passed": "survived", "failed": "caught", "timeout": "caught", "error": "broken"}[state]
    return Outcome(status, detail, time.monotonic() - start)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("names", nargs="*", metavar="NAME", help="mutants to run (default: every *.patch here)")
    parser.add_argument("--python", default=str(ROOT / ".venv" / "py3" / "bin" / "python"))
    parser.add_argument("--timeout", type=float, default=1800, help="seconds for one run of the suite")
    parser.add_argument("--no-suite", dest="suite", action="store_false", help="apply, build and check witnesses only")
    args = parser.parse_args()
    # Absolute, as every step runs in a scratch folder; not resolved, since a
    # venv's interpreter is a link whose target knows nothing of the venv.
    args.python = os.path.abspath(args.python)

    available = sorted(path.stem for path in HERE.glob("*.patch"))
    names = args.names or available
    unknown = sorted(set(names) - set(available))
    if unknown:
        parser.error(f"no such mutant: {', '.join(unknown)} (have: {', '.join(available)})")

    start = time.monotonic()
    for name in [UNPATCHED, *names]:
        shutil.rmtree(WORK / name, ignore_errors=True)
        (WORK / name).mkdir(parents=True)

    if args.suite and not can_isolate():
        print("no network namespace (unshare --net): the suites share the machine's ports", file=sys.stderr)
    reference = unpatched(args.python, args.timeout, args.suite)
    print(f"{'(unpatched)':<30} {reference.status:<9} {reference.seconds:5.0f} s", flush=True)
    if reference.status != "passed":
        print(f"the unpatched copy fails: {reference.detail}; see {WORK / UNPATCHED / 'log.txt'}", file=sys.stderr)
        return 2

    outcomes = {}
    for name in names:
        outcome = mutant(name, args.python, reference.site, args.timeout, args.suite)
        outcomes[name] = outcome
        print(f"{name:<30} {outcome.status:<9} {outcome.seconds:5.0f} s  {outcome.detail}", flush=True)

    def named(status):
        return [name for name, outcome in outcomes.items() if outcome.status == status]

    for status in ("survived", "broken"):
        if named(status):
            print(f"{status}: {' '.join(named(status))}")
    print(f"total time: {time.monotonic() - start:.0f} s")
    good = "built" if not args.suite else "caught"
    print(f"mutants: {len(named(good))} of {len(names)} {good}")
    return 0 if len(named(good)) == len(names) else 1


if __name__ == "__main__":
    sys.exit(main())
