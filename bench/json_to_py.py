"""json_to_py: the direct builder against the text path (compact text + json.loads).

Prints conversions per second for a few payload sizes. Run with the module importable:

    PYTHONPATH=build/<dir> python3.14 bench/json_to_py.py
"""

import json
import os
import sys
import time

# The module's test hooks (_json_from_text), loaded as the tests load them.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from testhooks import hooks as q  # noqa: E402


def channel(i):
    return {
        "id": f"chan-{i}",
        "name": f"PJSIP/trunk-{i:08x}",
        "state": "Up",
        "caller": {"name": "Zoë Ålander", "number": "+4930123456"},
        "connected": {"name": "", "number": "1001"},
        "accountcode": "",
        "dialplan": {"context": "inbound", "exten": "s", "priority": 1},
        "creationtime": "2024-05-01T12:00:00.000+0000",
        "language": "en",
        "channelvars": {"sip_call_id": f"{i}@10.0.0.1", "score": 0.25 * i, "big": 2**63 + i},
    }


PAYLOADS = {
    "reply {}": {},
    "small reply": {"ok": True, "value": "abc", "n": 42},
    "event (1 channel)": {"type": "StasisStart", "args": [], "channel": channel(1)},
    "list of 100 channels": {"channels": [channel(i) for i in range(100)]},
    "list of 1000 channels": {"channels": [channel(i) for i in range(1000)]},
}


def rate(text, via_text):
    """Conversions per second, the JSON reading of `text` excluded."""
    q._json_from_text(text, via_text=via_text)  # warm up
    repeat = 1
    while True:
        start = time.perf_counter()
        q._json_from_text(text, via_text=via_text, repeat=repeat)
        elapsed = time.perf_counter() - start
        if elapsed > 0.3:
            break
        repeat *= 2
    # Subtract the one reading of the text that each timed call also does.
    start = time.perf_counter()
    q._json_from_text(text, via_text=via_text, repeat=0)
    parse = time.perf_counter() - start
    return repeat / max(elapsed - parse, 1e-9)


def main():
    print(f"{'payload':<24}{'bytes':>9}{'direct/s':>14}{'text/s':>14}{'speed-up':>10}")
    for name, payload in PAYLOADS.items():
        text = json.dumps(payload)
        assert q._json_from_text(text) == q._json_from_text(text, via_text=True)
        direct = max(rate(text, False) for _ in range(3))
        textual = max(rate(text, True) for _ in range(3))
        print(f"{name:<24}{len(text):>9}{direct:>14,.0f}{textual:>14,.0f}{direct / textual:>9.1f}x")


if __name__ == "__main__":
    main()
