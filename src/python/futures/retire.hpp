// Hands memory back to the runtime to be freed there.
//
// Event payloads and reply results are built on a runtime thread and converted on a loop's
// thread; a call's state is made on a runtime thread and let go on a loop's. Freed on the loop's
// thread, every node goes back to the allocator arena of the thread that made it, under that
// arena's lock, while that thread is busy allocating the next ones from it: the two threads end
// up taking turns on one lock for every frame. Instead, a loop's thread collects what it has
// converted and hands it back to the runtime in batches, at the end of each drain of its
// outcomes or once a batch is full (a call handle at once), and a runtime thread frees it.
#pragma once

#include "proto/json.hpp"
#include "sip/call.hpp"
#include "sip/events.hpp"

namespace quarlo::python {

// On a loop's thread, attached or not: `value` is freed later, on a runtime thread.
void retire(Json&& value);
void retire(sip::CallEvent&& event);
// A call handle let go: its call's state (made on a runtime thread as the call arrived) is
// freed there when this was its last handle. Handed over at once, not batched.
void retire(sip::Call&& call);

// Hands whatever this thread has collected to the runtime. Cheap when nothing is.
void flush_retired();

}  // namespace quarlo::python
