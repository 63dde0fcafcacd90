"""What the machine was while a sweep ran: its hardware, kernel and the
settings that move timings (frequency governor, boost, ASLR, transparent
huge pages, isolated CPUs, free page reporting), the builds of the programs,
and the CPU time the CPUs of a run spent on other work."""

import datetime
import glob
import hashlib
import os
import platform
import re
import shlex
import subprocess
from typing import Any, Iterable, Optional, Sequence, Union

from .model import Settings, cpu_list, cpus_of
from .stats import BOOTSTRAP_RESAMPLES, BOOTSTRAP_SEED, INTERVAL_METHOD, LEVEL


def read_text(path: str) -> Optional[str]:
    try:
        with open(path) as source:
            return source.read().strip()
    except OSError:
        return None


def first_line_with(path: str, prefix: str) -> Optional[str]:
    try:
        with open(path) as source:
            for line in source:
                if line.startswith(prefix):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return None


def load_average() -> Optional[float]:
    try:
        return os.getloadavg()[0]
    except OSError:
        return None


def online_cpus() -> tuple[int, ...]:
    """Every online CPU of the machine, whatever this tool may use."""
    text = read_text("/sys/devices/system/cpu/online")
    if text:
        try:
            return cpus_of(text)
        except ValueError:
            pass
    return tuple(range(os.cpu_count() or 1))


def cpu_jiffies(cpus: Iterable[int]) -> Optional[tuple[int, int]]:
    """(busy, total) clock ticks of the given CPUs since boot, from
    /proc/stat; busy is all but idle and iowait. None when unreadable."""
    wanted = {f"cpu{cpu}" for cpu in cpus}
    busy = total = 0
    try:
        with open("/proc/stat") as source:
            for line in source:
                fields = line.split()
                if fields and fields[0] in wanted:
                    # user nice system idle iowait irq softirq steal (guest
                    # time is inside user already)
                    ticks = [int(value) for value in fields[1:9]]
                    total += sum(ticks)
                    busy += sum(ticks) - ticks[3] - ticks[4]
    except (OSError, ValueError):
        return None
    return busy, total


def interference(before: Optional[tuple[int, int]], after: Optional[tuple[int, int]],
                 own_seconds: float) -> Optional[float]:
    """The share of the CPUs' time between two cpu_jiffies readings that
    went to work other than own_seconds of CPU time; None when unknown."""
    if before is None or after is None:
        return None
    ticks = os.sysconf("SC_CLK_TCK")
    total = (after[1] - before[1]) / ticks
    if total <= 0:
        return None
    others = (after[0] - before[0]) / ticks - own_seconds
    return min(1.0, max(0.0, others / total))


# VIRTIO_BALLOON_F_REPORTING: the balloon takes the guest's free pages back
# to its host.
BALLOON_DEVICE = "0x0005"
BALLOON_REPORTING_BIT = 5


def page_reporting() -> Optional[dict[str, Optional[int]]]:
    """How a virtual machine hands its free memory back to its host (free
    page reporting): the smallest block reported, in KiB, and the delay
    after a free where the kernel exposes it; None when no balloon device
    reports. Memory new to a process that lies in a reported block is
    mapped again by the host at its first touch, at a fraction of the
    speed of a block freed just before."""
    def reports(device: str) -> bool:
        features = read_text(os.path.join(device, "features")) or ""
        return (read_text(os.path.join(device, "device")) == BALLOON_DEVICE and
                features[BALLOON_REPORTING_BIT:BALLOON_REPORTING_BIT + 1] == "1")

    if not any(reports(device) for device in glob.glob("/sys/bus/virtio/devices/*")):
        return None
    parameters = "/sys/module/page_reporting/parameters"

    def number(name: str) -> Optional[int]:
        text = read_text(os.path.join(parameters, name))
        return int(text) if text is not None and text.isdigit() else None

    order = number("page_reporting_order")
    page_kib = os.sysconf("SC_PAGE_SIZE") // 1024
    return {"block_kib": None if order is None else page_kib << order,
            "delay_ms": number("page_reporting_delay_ms")}


def machine_state() -> dict[str, Any]:
    """The settings that move timings, where the kernel exposes them."""
    governors = sorted({text for path in
                        glob.glob("/sys/devices/system/cpu/cpu[0-9]*/cpufreq/scaling_governor")
                        if (text := read_text(path)) is not None})
    boost = read_text("/sys/devices/system/cpu/cpufreq/boost")
    no_turbo = read_text("/sys/devices/system/cpu/intel_pstate/no_turbo")
    if boost is None and no_turbo is not None:
        boost = "0" if no_turbo == "1" else "1"
    aslr = read_text("/proc/sys/kernel/randomize_va_space")
    boosts: dict[Optional[str], str] = {"1": "on", "0": "off"}
    randomized: dict[Optional[str], str] = {"0": "off", "1": "partial", "2": "full"}
    return {
        "governor": ",".join(governors) if governors else None,
        "boost": boosts.get(boost),
        "aslr": randomized.get(aslr, aslr),
        "transparent_hugepage": {
            name: read_text(f"/sys/kernel/mm/transparent_hugepage/{name}")
            for name in ("enabled", "defrag", "shmem_enabled")},
        "isolated_cpus": read_text("/sys/devices/system/cpu/isolated") or "",
        "nohz_full": read_text("/sys/devices/system/cpu/nohz_full") or "",
        "page_reporting": page_reporting(),
    }


def format_state(state: dict[str, Any]) -> str:
    """The machine state as one line for the output and the report."""
    thp = state["transparent_hugepage"]

    def chosen(text: Optional[str]) -> str:
        found = re.search(r"\[([^\]]+)\]", text or "")
        return found.group(1) if found else (text or "unknown")

    return (f"governor {state['governor'] or 'not exposed'}, boost "
            f"{state['boost'] or 'not exposed'}, ASLR {state['aslr'] or 'unknown'}, "
            f"THP {chosen(thp['enabled'])}/defrag {chosen(thp['defrag'])}/shmem "
            f"{chosen(thp['shmem_enabled'])}, isolated CPUs {state['isolated_cpus'] or 'none'}"
            f"{reporting_text(state.get('page_reporting', {}))}")


def reporting_text(reporting: Optional[dict[str, Optional[int]]]) -> str:
    """The free page reporting of a machine state, as format_state's last
    words ("" for a state read before it was recorded)."""
    if reporting is None:
        return ", free page reporting off"
    if not reporting:
        return ""
    block = reporting.get("block_kib")
    size = ("" if block is None else
            f" in {block // 1024} MiB blocks" if block >= 1024 else f" in {block} KiB blocks")
    delay = reporting.get("delay_ms")
    return f", free page reporting{size}" + ("" if delay is None else f" {delay} ms after a free")


def program_digest(command: Sequence[str]) -> Optional[str]:
    """The SHA-256 of the files a command names (its program, a script and
    what it runs), in order; None when it names none that can be read."""
    digest = hashlib.sha256()
    found = False
    for word in command:
        if os.path.isfile(word):
            try:
                with open(word, "rb") as source:
                    digest.update(hashlib.sha256(source.read()).digest())
                found = True
            except OSError:
                return None
    return digest.hexdigest() if found else None


def build_of(command: Sequence[str]) -> Union[str, dict[str, str]]:
    """Compiler and flags of a program from the CMake cache beside it, else
    "unknown"."""
    for word in command:
        cache_path = os.path.join(os.path.dirname(os.path.abspath(word)), "CMakeCache.txt")
        if os.path.isfile(cache_path):
            break
    else:
        return "unknown"
    entries: dict[str, str] = {}
    with open(cache_path) as cache:
        for line in cache:
            match = re.match(r"([A-Za-z_]+):[A-Z]+=(.*)", line.strip())
            if match:
                entries[match.group(1)] = match.group(2)
    compiler = entries.get("CMAKE_CXX_COMPILER")
    version = None
    if compiler and os.access(compiler, os.X_OK):
        try:
            version = subprocess.run([compiler, "--version"], capture_output=True, text=True,
                                     timeout=10).stdout.splitlines()[0]
        except (OSError, IndexError, subprocess.SubprocessError):
            version = None
    build_type = entries.get("CMAKE_BUILD_TYPE", "")
    flags = " ".join(part for part in (entries.get("CMAKE_CXX_FLAGS", ""),
                                       entries.get(f"CMAKE_CXX_FLAGS_{build_type.upper()}", ""))
                     if part)
    return {"compiler": version or compiler or "unknown", "build_type": build_type or "unknown",
            "flags": flags or "unknown", "tuned": entries.get("FORKSORT_TUNED", "unknown")}


def machine_context(settings: Settings) -> dict[str, Any]:
    usable = list(settings.usable_cpus)
    state = machine_state()
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "arguments": list(settings.argv),
        "tool_affinity": cpu_list(usable),
        "usable_cpus": len(usable),
        "online_cpus": os.cpu_count(),
        "cpu": first_line_with("/proc/cpuinfo", "model name"),
        "memory": first_line_with("/proc/meminfo", "MemTotal"),
        "kernel": platform.release(),
        "load_before": load_average(),
        "load_after": None,
        "pipe_max_size": read_text("/proc/sys/fs/pipe-max-size"),
        "shmmax": read_text("/proc/sys/kernel/shmmax"),
        "transparent_hugepage": state["transparent_hugepage"],
        "machine_state": state,
        "programs": {program.name: {"command": shlex.join(program.command),
                                    "build": build_of(program.command),
                                    "digest": program_digest(program.command)}
                     for program in settings.programs},
        "reference": settings.reference,
        "repetitions": settings.repetitions,
        "min_time": settings.min_time,
        "warmup": settings.warmup,
        "memory_runs": settings.memory_runs,
        "tree_sample_ms": settings.sample_ms,
        "noise": settings.noise,
        "interference_limit": settings.interference,
        "interval": INTERVAL_METHOD,
        "bootstrap": {"resamples": BOOTSTRAP_RESAMPLES, "seed": BOOTSTRAP_SEED, "level": LEVEL},
        "baseline": settings.baseline.folder if settings.baseline else None,
    }
