"""The code blocks of the README's user guide: where they are and how each says it runs.

Shared by test_readme.py, which runs them, and dev/typecheck, which has mypy check every Python
block with ``--strict``: run as a script, ``python3 tests/python/readme.py DIR`` writes each
Python block to DIR as a file of its own (a handler body inside its ``handle(call)``).
"""

import pathlib
import re
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def guide_blocks(text: str) -> list[tuple[str, str, str]]:
    """(marker, code, where) for every fenced or indented code block of the "User guide"
    section; marker is the HTML comment just before the block ("" when there is none), where
    names the block's heading and line."""
    lines = text.splitlines()
    start = lines.index("## User guide")
    end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith("## "))
    blocks = []
    marker = heading = ""
    in_list = False
    i = start + 1
    while i < end:
        line = lines[i]
        if line.startswith("#"):
            heading = re.sub(r"\W+", "_", line.lstrip("# ")).strip("_")
        previous_blank = i == 0 or not lines[i - 1].strip()
        if line.startswith("```"):
            j = next(k for k in range(i + 1, end) if lines[k].startswith("```"))
            blocks.append((marker, "\n".join(lines[i + 1:j]) + "\n", f"{heading}:{i + 1}"))
            marker, i = "", j + 1
            continue
        if line.startswith("    ") and line.strip() and previous_blank and not in_list:
            j = i
            while j < end and (lines[j].startswith("    ") or not lines[j].strip()):
                j += 1
            code = "\n".join(l[4:] for l in lines[i:j]).strip("\n") + "\n"
            blocks.append((marker, code, f"{heading}:{i + 1}"))
            marker, i = "", j
            continue
        if line.startswith("<!--") and line.endswith("-->"):
            marker = line
        elif line.strip():
            marker = ""
            in_list = bool(re.match(r"(\s*[-*] |\s*\d+\. )", line)) or (in_list and line.startswith("  "))
        i += 1
    return blocks


def kind_of(marker: str) -> tuple[str, list[str], list[str]]:
    """The marker's kind, its VERBs and its quoted TEXTs."""
    if marker.startswith("<!-- guide-"):
        return "guide", [], []
    m = re.fullmatch(r"<!-- readme-test: (\w+)(.*?) -->", marker)
    if not m:
        return "", [], []
    texts = re.findall(r'"([^"]*)"', m.group(2))
    return m.group(1), re.sub(r'"[^"]*"', "", m.group(2)).split(), texts


def handler_program(body: str) -> str:
    """The program around a handler body: an ``async def handle(call)`` with ``asyncio`` and
    ``qc`` imported."""
    return ("import asyncio\n\nimport quarlo_control as qc\n\n\nasync def handle(call: qc.Call) -> None:\n"
            + "".join(f"    {line}\n" if line.strip() else "\n" for line in body.splitlines()))


def python_blocks(text: str) -> list[tuple[str, str]]:
    """(where, source) of every Python block of the guide, each a whole module."""
    found = []
    for marker, code, where in guide_blocks(text):
        kind = kind_of(marker)[0]
        if kind == "handler":
            found.append((where, handler_program(code)))
        elif kind in ("outbound", "per_call", "restart", "program") or marker.startswith("<!-- guide-example"):
            found.append((where, code))
    return found


if __name__ == "__main__":
    out = pathlib.Path(sys.argv[1])
    for where, source in python_blocks(README.read_text(encoding="utf-8")):
        (out / ("readme_" + re.sub(r"\W+", "_", where) + ".py")).write_text(source, encoding="utf-8")
