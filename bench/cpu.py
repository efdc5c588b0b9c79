"""CPU time of this process per operation, split by thread: the loop's thread, the threads the
interpreter does not know (the extension's runtime threads) and the other Python threads.

Each thread's CPU time is read from /proc/self/task/<tid>/schedstat (nanoseconds on the CPU)
where the kernel has it, else from /proc/self/task/<tid>/stat (utime + stime, in clock ticks of
usually 10 ms). A reading of every thread is taken at both ends of the measured part: a thread
that starts in between counts from 0; one that ends in between is missed altogether (what it
used after the first reading is lost with it)."""

from __future__ import annotations

import os
import resource
import threading
import time

TASKS = "/proc/self/task"
TICK_NS = 1e9 / os.sysconf("SC_CLK_TCK")


def _thread_ns(tid: str) -> tuple[int, str] | None:
    try:
        with open(f"{TASKS}/{tid}/schedstat") as f:
            return int(f.read().split()[0]), "schedstat"
    except (OSError, ValueError, IndexError):
        pass
    try:
        with open(f"{TASKS}/{tid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()  # the name in brackets may hold spaces
        # fields[0] is field 3 (state): utime and stime, fields 14 and 15, are at 11 and 12.
        return round((int(fields[11]) + int(fields[12])) * TICK_NS), "stat"
    except (OSError, ValueError, IndexError):
        return None  # the thread ended between listing and reading


def read_threads() -> tuple[dict[int, int], str]:
    """CPU nanoseconds of every thread of this process, and where they were read from."""
    out: dict[int, int] = {}
    source = "schedstat"
    for tid in os.listdir(TASKS):
        got = _thread_ns(tid)
        if got is not None:
            out[int(tid)] = got[0]
            if got[1] != "schedstat":
                source = "stat"
    return out, source


def python_threads() -> set[int]:
    """Native ids of the threads started through `threading`. Foreign threads that entered the
    interpreter (a runtime thread calling a handler) show in threading.enumerate() as dummy
    threads: they are counted as runtime threads."""
    dummy = getattr(threading, "_DummyThread", ())
    return {t.native_id for t in threading.enumerate()
            if t.native_id is not None and not isinstance(t, dummy)}


class CpuMeter:
    """Create it on the loop's thread; start() and stop(ops) around the measured part. stop()
    returns CPU microseconds per operation: {"total", "loop", "runtime", "other", "source"}."""

    def __init__(self) -> None:
        self.loop_tid = threading.get_native_id()
        self.before: dict[int, int] = {}
        self.py: set[int] = set()

    def start(self) -> None:
        self.py = python_threads()
        self.before, _ = read_threads()

    def stop(self, ops: int, minus_loop_ns: int = 0) -> dict:
        """`minus_loop_ns`: CPU the scenario itself burnt on the loop's thread (app work), taken
        off the loop's share."""
        after, source = read_threads()
        py = self.py | python_threads()
        split = {"loop": 0, "runtime": 0, "other": 0}
        for tid, ns in after.items():
            d = ns - self.before.get(tid, 0)
            if tid == self.loop_tid:
                split["loop"] += d - minus_loop_ns
            elif tid in py:
                split["other"] += d
            else:
                split["runtime"] += d
        ops = max(ops, 1)
        out = {k: v / 1e3 / ops for k, v in split.items()}
        out["total"] = sum(out.values())
        out["source"] = source
        return out


# ---------------------------------------------------------------- the rest of the machine

def _machine_busy_s() -> float:
    """CPU seconds the machine spent busy, all cores, time stolen by the hypervisor included."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:9]]
    user, nice, system, _idle, _iowait, irq, softirq, steal = v
    return (user + nice + system + irq + softirq + steal) * TICK_NS / 1e9


def _process_s(pid: int) -> float:
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * TICK_NS / 1e9
    except (OSError, ValueError, IndexError):
        return 0.0


class OthersMeter:
    """How many cores the rest of the machine kept busy (other processes, stolen time) while a
    child process ran: the machine's busy time less this process, its waited-for children and
    the processes `pids` (the peer), over the wall time. Clock ticks of 10 ms: a rough figure."""

    def __init__(self, pids: list[int]) -> None:
        self.pids = pids
        self.start = self._ours()

    def _ours(self) -> tuple[float, float, float]:
        me = resource.getrusage(resource.RUSAGE_SELF)
        kids = resource.getrusage(resource.RUSAGE_CHILDREN)
        mine = me.ru_utime + me.ru_stime + kids.ru_utime + kids.ru_stime + sum(_process_s(p) for p in self.pids)
        return time.monotonic(), _machine_busy_s(), mine

    def cores(self) -> float:
        t1, busy1, mine1 = self._ours()
        t0, busy0, mine0 = self.start
        return max(0.0, (busy1 - busy0) - (mine1 - mine0)) / max(t1 - t0, 1e-3)
