"""Arguments a Call method refuses: the method raises at once, with its message and note, and
nothing reaches the wire. One test for the tables of every family of methods (refusals.py)."""

import pytest

from calls import check_refusal
from refusals import (BASIC_REFUSALS, BRIDGE_FAMILY_REFUSALS, DIAL_REFUSALS, MEDIA_REFUSALS, ROUTE_REFUSALS,
                      TRANSFER_REFUSALS)

TABLES = {
    "basic": BASIC_REFUSALS,
    "dial": DIAL_REFUSALS,
    "route": ROUTE_REFUSALS,
    "bridge": BRIDGE_FAMILY_REFUSALS,
    "media": MEDIA_REFUSALS,
    "transfer": TRANSFER_REFUSALS,
}
REFUSALS = [pytest.param(*case, id=f"{family}-{i}") for family, table in TABLES.items()
            for i, case in enumerate(table)]


@pytest.mark.parametrize("invoke, exc, message, note", REFUSALS)
async def test_refusals_send_nothing(env, invoke, exc, message, note):
    mark = env.mark()
    with pytest.raises(exc) as info:
        invoke(env.call)
    check_refusal(info, message, note)
    await env.assert_nothing_sent_since(mark)
