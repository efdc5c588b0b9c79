"""Plausible, reproducible identities for simulated calls."""

from __future__ import annotations

import itertools
import random
from typing import Any

FIRST_NAMES = ["Anna", "Ben", "Clara", "David", "Elif", "Felix", "Greta", "Hannah", "Ivan",
               "Jana", "Karim", "Lena", "Marco", "Nora", "Omar", "Paula", "Quentin", "Rosa",
               "Sven", "Tara", "Uwe", "Vera", "Wim", "Yara", "Zoe"]
LAST_NAMES = ["Schmidt", "Müller", "Novak", "Rossi", "Dubois", "García", "Jansen", "Kowalski",
              "Nielsen", "O'Brien", "Petrov", "Silva", "Weber", "Yilmaz", "Lindqvist"]
AREA_CODES = ["30", "40", "69", "89", "221", "341", "511", "711"]
CARRIERS = ["carrier.example", "sbc1.carrier.example", "trunk.voip.example"]
USER_AGENTS = ["Yealink SIP-T46U 108.86.0.20", "Grandstream GXP2170 1.0.11.23",
               "Linphone/5.2.0", "Zoiper rv2.10.20.2", "Cisco-CP8851/14.2.1"]
HOSTS = ["10.20.0.11", "10.20.0.12", "sbc1.carrier.example", "192.0.2.40"]
LANGUAGES = ["de", "en", "fr", "nl"]


class Identities:
    """Channel ids, call ids, SIP Call-IDs and caller data.

    Calls offered by the simulator draw from their own generator, so the calls a seed
    gives do not depend on what the application does in between.
    """

    def __init__(self, seed: int | None):
        self.calls = random.Random(seed)
        self.misc = random.Random(None if seed is None else seed + 7919)
        self._channels = itertools.count(1)
        self._counters: dict[str, itertools.count[int]] = {}

    def channel_id(self) -> str:
        return f"ch-{next(self._channels):06d}"

    def next_id(self, prefix: str) -> str:
        counter = self._counters.setdefault(prefix, itertools.count(1))
        return f"{prefix}-{next(counter):06d}"

    @staticmethod
    def call_id(rng: random.Random) -> str:
        bits = rng.getrandbits(128)
        h = f"{bits:032x}"
        return f"{h[:8]}-{h[8:12]}-4{h[13:16]}-{h[16:20]}-{h[20:]}"

    @staticmethod
    def sip_call_id(rng: random.Random) -> str:
        return f"{rng.getrandbits(64):016x}@{rng.choice(HOSTS)}"

    def number(self, rng: random.Random) -> str:
        area = rng.choice(AREA_CODES)
        return "+49" + area + "".join(str(rng.randrange(10)) for _ in range(10 - len(area)))

    def inbound_call(self, dialled: str) -> dict[str, Any]:
        """Identity and payload of one new inbound call."""
        rng = self.calls
        first, last = rng.choice(FIRST_NAMES), rng.choice(LAST_NAMES)
        caller = self.number(rng)
        carrier = rng.choice(CARRIERS)
        payload = {
            "direction": "inbound",
            "from": f"sip:{caller}@{carrier}",
            "to": f"sip:{dialled}@pbx.example",
            "caller_name": f"{first} {last}",
            "caller_number": caller,
            "called_number": dialled,
            "codec": rng.choice(["PCMA", "PCMU", "G722", "opus"]),
        }
        headers = {"User-Agent": rng.choice(USER_AGENTS),
                   "X-Customer-Id": f"{rng.randrange(10**6):06d}"}
        variables = {"language": rng.choice(LANGUAGES), "trunk": carrier.split(".")[0]}
        return {"call_id": self.call_id(rng), "sip_call_id": self.sip_call_id(rng),
                "payload": payload, "headers": headers, "vars": variables}
