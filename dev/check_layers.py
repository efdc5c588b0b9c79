#!/usr/bin/env python3
"""dev/check_layers.py [SRC]: checks the include lines of the sources in SRC (default: src/).

- The layers are proto, control, sip, python, in that order: a file includes no header of a
  layer above its own.
- No file of sip or python reaches a Boost.Beast header, neither by its own #include lines nor
  through the headers of src/ that they include (the WebSocket stays inside the control client,
  the listener and their sessions).

Only our own #include lines count: what a precompiled header adds is not looked at. Prints
every breach and exits 1 when there is one. Run by ctest (the test "layers").
"""
import re
import sys
from pathlib import Path

LAYERS = ["proto", "control", "sip", "python"]
NO_BEAST = {"sip", "python"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def includes(path: Path) -> list[tuple[str, str]]:
    return INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace"))


def main() -> int:
    src = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src")
    # A file's layer is the first folder under src/ (python/ has folders of its own).
    files = sorted(p for p in src.rglob("*")
                   if p.suffix in {".hpp", ".cpp"} and p.relative_to(src).parts[0] in LAYERS)
    if not files:
        print(f"check_layers: no sources under {src}", file=sys.stderr)
        return 1
    own = {str(p.relative_to(src)): includes(p) for p in files}
    breaches = []

    # The Beast headers a file reaches, each with the chain of our headers that leads to it.
    reach: dict[str, dict[str, list[str]]] = {}

    def beast_reached(name: str, stack: tuple[str, ...] = ()) -> dict[str, list[str]]:
        if name in reach:
            return reach[name]
        if name in stack:
            return {}
        found: dict[str, list[str]] = {}
        for kind, target in own.get(name, []):
            if kind == "<" and target.startswith("boost/beast"):
                found.setdefault(target, [name])
            elif kind == '"' and target in own:
                for header, chain in beast_reached(target, stack + (name,)).items():
                    found.setdefault(header, [name] + chain)
        reach[name] = found
        return found

    for name, lines in own.items():
        layer = name.split("/")[0]
        rank = LAYERS.index(layer)
        for kind, target in lines:
            if kind != '"':
                continue
            top = target.split("/")[0]
            if top in LAYERS and LAYERS.index(top) > rank:
                breaches.append(f"{name}: includes {target}, a header of a layer above {layer}")
        if layer in NO_BEAST:
            for header, chain in sorted(beast_reached(name).items()):
                breaches.append(f"{name}: reaches <{header}> through {' -> '.join(chain)}")

    for line in breaches:
        print(line)
    if breaches:
        print(f"check_layers: {len(breaches)} breach(es)", file=sys.stderr)
        return 1
    print(f"check_layers: {len(own)} files, layers and includes in order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
