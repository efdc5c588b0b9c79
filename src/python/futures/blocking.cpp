#include "python/futures/blocking.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/classes/call_object.hpp"
#include "python/classes/classes.hpp"
#include "python/convert/argparse.hpp"
#include "python/dispatch/handler_start.hpp"
#include "python/module/names.hpp"
#include "python/module/ref.hpp"

namespace quarlo::python {

namespace {

// How often a waiting thread looks at signals and at the interpreter's exit.
constexpr std::chrono::milliseconds kPatience{100};

// The wait of the blocking method running its body on this thread, with the Python frame it was
// called from: Python code that the body runs meanwhile (a conversion calling back into the
// application) runs in frames of its own, and a method it calls must not take this wait.
struct Pending {
  std::shared_ptr<BlockingWait> wait;
  PyFrameObject* frame = nullptr;  // identity only; alive while the method runs
};
thread_local Pending t_pending;

// The calling thread's current Python frame, for its identity. Attached.
PyFrameObject* current_frame() noexcept {
  PyFrameObject* frame = PyThreadState_GetFrame(PyThreadState_Get());
  Py_XDECREF(frame);  // the running frame keeps it
  return frame;
}

}  // namespace

// ---- The wait --------------------------------------------------------------------------------

namespace {

long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value, const timespec* timeout) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, timeout, nullptr, 0);
}

}  // namespace

void BlockingWait::complete(Outcome outcome) {
  if (claimed_.exchange(true, std::memory_order_relaxed)) return;  // dropped here: not the first
  outcome_ = std::move(outcome);
  std::uint32_t waiting = kWaiting;
  if (state_.compare_exchange_strong(waiting, kDone, std::memory_order_acq_rel)) {
    futex(state_, FUTEX_WAKE_PRIVATE, 1, nullptr);
    return;
  }
  // Given up meanwhile: nobody will read it, and it goes here.
  Outcome dropped = std::move(outcome_);
}

bool BlockingWait::sleep_until_done(std::chrono::milliseconds patience) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + patience;
  while (state_.load(std::memory_order_acquire) == kWaiting) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
    futex(state_, FUTEX_WAIT_PRIVATE, kWaiting, &timeout);  // woken, timed out or interrupted: look again
  }
  return true;
}

void BlockingWait::give_up() {
  std::uint32_t waiting = kWaiting;
  if (!state_.compare_exchange_strong(waiting, kAbandoned, std::memory_order_acq_rel)) {
    Outcome dropped = std::move(outcome_);  // it came just now: nobody will read it
  }
  if (auto give_up = std::exchange(give_up_, nullptr)) give_up();
}

PyObject* BlockingWait::finish() {
  for (;;) {
    bool done;
    Py_BEGIN_ALLOW_THREADS
    done = sleep_until_done(kPatience);
    Py_END_ALLOW_THREADS
    if (done) {
      // What cancelled the operation holds it, and may hold this wait in turn: let it go.
      give_up_ = nullptr;
      Outcome outcome = std::move(outcome_);
      return outcome();
    }
    if (PyErr_CheckSignals() < 0) {
      give_up();
      return nullptr;
    }
    if (interpreter_going_away()) {
      give_up();
      return interpreter_gone().raise();
    }
  }
}

bool blocking_here() noexcept { return t_pending.wait && t_pending.frame == current_frame(); }

std::shared_ptr<BlockingWait> take_blocking_wait() noexcept {
  if (!blocking_here()) return nullptr;
  return std::exchange(t_pending.wait, nullptr);
}

namespace {

// RuntimeError, and true, when the calling thread runs an event loop: a wait there would stall
// every task of that loop.
bool refuse_on_loop_thread(const char* face, const char* name) {
  const Names* n = names();
  if (!n) return true;
  Ref loop(PyObject_CallNoArgs(n->running_loop_or_none));
  if (!loop) return true;
  if (loop.get() == Py_None) return false;
  PyErr_Format(PyExc_RuntimeError,
               "%s.sync.%s() would block the event loop running on this thread: await %s.%s() here instead",
               face, name, face, name);
  return true;
}

}  // namespace

PyObject* run_blocking(const char* face, const char* name, PyObject* target, BlockingBody body, void* context) {
  if (refuse_on_loop_thread(face, name)) return nullptr;
  // Called by a handler's code: its body has begun, whether or not its start was reported, and
  // a close() must not wait for it to come back from this wait.
  leave_pending_start();
  auto wait = std::make_shared<BlockingWait>();
  // A blocking call made by Python code that an outer one runs (see Pending) has its own wait;
  // the outer one's is back once it returns.
  Pending outer = std::exchange(t_pending, Pending{wait, current_frame()});
  PyObject* result = body(target, context);
  const bool started = t_pending.wait == nullptr;
  t_pending = std::move(outer);
  // Not started: the result came at once (or the arguments were refused); started and failed
  // anyway: the failure is what the caller gets, and the operation runs on unobserved.
  if (!started || result == nullptr) return result;
  Py_DECREF(result);  // the entry point's placeholder
  return wait->finish();
}

// ---- The faces -------------------------------------------------------------------------------

namespace {

struct SyncObject {
  PyObject_HEAD
  PyObject* target;  // the Call or ControlClient (strong), set once when made
};

PyObject* target_of(PyObject* self) { return reinterpret_cast<SyncObject*>(self)->target; }

// The two faces. Each method of a face stands for the method of the same index among the
// face's originals: the trampolines below are made per face and index.
enum Face : int { kCallFace = 0, kClientFace = 1 };
constexpr std::size_t kMaxMethods = 48;
constexpr const char* kFaceNames[] = {"call", "client"};

struct FaceTable {
  std::array<PyMethodDef, kMaxMethods> originals{};
  std::vector<PyMethodDef> methods;  // the face's own, sentinel-terminated
  std::deque<std::string> docs;      // what `methods` point into
};

// Filled once, by the first registration, before either class exists; read-only afterwards.
std::array<FaceTable, 2> g_faces;

struct FastArgs {
  PyObject* const* args;
  Py_ssize_t nargs;
  PyObject* kwnames;
  const PyMethodDef* def;
};

template <int F, std::size_t I>
PyObject* fast_keywords(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const PyMethodDef& def = g_faces[F].originals[I];
  FastArgs call{args, nargs, kwnames, &def};
  return run_blocking(kFaceNames[F], def.ml_name, target_of(self), [](PyObject* target, void* context) {
    auto& a = *static_cast<FastArgs*>(context);
    auto method = reinterpret_cast<PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)()>(a.def->ml_meth));
    return method(target, a.args, a.nargs, a.kwnames);
  }, &call);
}

template <int F, std::size_t I>
PyObject* no_args(PyObject* self, PyObject*) {
  const PyMethodDef& def = g_faces[F].originals[I];
  return run_blocking(kFaceNames[F], def.ml_name, target_of(self), [](PyObject* target, void* context) {
    return static_cast<const PyMethodDef*>(context)->ml_meth(target, nullptr);
  }, const_cast<PyMethodDef*>(&def));
}

template <int F, std::size_t... I>
constexpr auto fast_keywords_table(std::index_sequence<I...>) {
  return std::array<PyCFunctionFastWithKeywords, sizeof...(I)>{fast_keywords<F, I>...};
}
template <int F, std::size_t... I>
constexpr auto no_args_table(std::index_sequence<I...>) {
  return std::array<PyCFunction, sizeof...(I)>{no_args<F, I>...};
}

template <int F>
constexpr auto kFastKeywords = fast_keywords_table<F>(std::make_index_sequence<kMaxMethods>{});
template <int F>
constexpr auto kNoArgs = no_args_table<F>(std::make_index_sequence<kMaxMethods>{});

// The face's docstring of `original`: its text signature, then what the blocking form does.
const char* face_doc(FaceTable& table, const char* cls, const PyMethodDef& original) {
  std::string_view doc = original.ml_doc ? original.ml_doc : "";
  const std::size_t end = doc.find("\n--\n\n");
  std::string text(end == std::string_view::npos ? std::string_view(original.ml_name) : doc.substr(0, end + 5));
  text += "Blocks until ";
  text += cls;
  text += ".";
  text += original.ml_name;
  text += "() is done, and returns its result or raises its exception.";
  return table.docs.emplace_back(std::move(text)).c_str();
}

template <int F>
void add_method(FaceTable& table, const char* cls, const PyMethodDef& original, bool own_doc) {
  const std::size_t index = table.methods.size();
  if (index >= kMaxMethods) return;  // never: checked by the module's tests of every face
  table.originals[index] = original;
  PyMethodDef def = original;
  if (original.ml_flags == (METH_FASTCALL | METH_KEYWORDS)) {
    def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kFastKeywords<F>[index]));
  } else if (original.ml_flags == METH_NOARGS) {
    def.ml_meth = kNoArgs<F>[index];
  } else {
    return;  // no coroutine method of either class takes another convention
  }
  if (!own_doc) def.ml_doc = face_doc(table, cls, original);
  table.methods.push_back(def);
}

const PyMethodDef kSyncEventsDef = {
    "events", sync_events, METH_NOARGS,
    QUARLO_DOC("events($self)",
               "An iterator over this call's events, ending once the call has ended and its\n"
               "events are all read:\n\n"
               "    for event in call.sync.events():\n"
               "        ...")};

// The classes' method tables, made once per process.
void fill_faces() {
  static const bool filled = [] {
    FaceTable& call = g_faces[kCallFace];
    for (const PyMethodDef& def : call_methods()) {
      const std::string_view name = def.ml_name;
      if (name == "next_event") {
        add_method<kCallFace>(call, "Call", kSyncNextEvent, true);
      } else if (name == "events") {
        add_method<kCallFace>(call, "Call", kSyncEventsDef, true);
      } else {
        add_method<kCallFace>(call, "Call", def, false);
      }
    }
    call.methods.push_back({nullptr, nullptr, 0, nullptr});
    FaceTable& client = g_faces[kClientFace];
    for (const PyMethodDef& def : client_awaitable_methods()) add_method<kClientFace>(client, "ControlClient", def, false);
    client.methods.push_back({nullptr, nullptr, 0, nullptr});
    return true;
  }();
  (void)filled;
}

void sync_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_CLEAR(reinterpret_cast<SyncObject*>(self)->target);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* sync_repr(PyObject* self) {
  return PyUnicode_FromFormat("<%s of %R>", Py_TYPE(self)->tp_name, target_of(self));
}

PyMemberDef call_sync_members[] = {
    {"__self__", Py_T_OBJECT_EX, offsetof(SyncObject, target), Py_READONLY, "The Call whose blocking face this is."},
    {nullptr, 0, 0, 0, nullptr},
};

PyMemberDef client_sync_members[] = {
    {"__self__", Py_T_OBJECT_EX, offsetof(SyncObject, target), Py_READONLY,
     "The ControlClient whose blocking face this is."},
    {nullptr, 0, 0, 0, nullptr},
};

std::array<std::atomic<PyTypeObject*>, 2> g_types{};

PyTypeObject* face_type(int face) {
  if (PyTypeObject* type = g_types[face].load(std::memory_order_acquire)) return type;
  fill_faces();
  static PyType_Slot call_slots[] = {
      {Py_tp_doc, const_cast<char*>(
                      "The blocking face of a Call (`call.sync`): the coroutine methods of Call, each\n"
                      "waiting for its outcome instead of returning an awaitable. For plain handlers and\n"
                      "other threads that run no event loop; on a thread running an event loop every\n"
                      "method raises RuntimeError.")},
      {Py_tp_dealloc, reinterpret_cast<void*>(sync_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(sync_repr)},
      {Py_tp_members, call_sync_members},
      {Py_tp_methods, g_faces[kCallFace].methods.data()},
      {0, nullptr},
  };
  static PyType_Slot client_slots[] = {
      {Py_tp_doc, const_cast<char*>(
                      "The blocking face of a ControlClient (`client.sync`): connect, command, describe\n"
                      "and originate, each waiting for its outcome.")},
      {Py_tp_dealloc, reinterpret_cast<void*>(sync_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(sync_repr)},
      {Py_tp_members, client_sync_members},
      {Py_tp_methods, g_faces[kClientFace].methods.data()},
      {0, nullptr},
  };
  static PyType_Spec specs[] = {
      {"quarlo_control.CallSync", sizeof(SyncObject), 0,
       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, call_slots},
      {"quarlo_control.ClientSync", sizeof(SyncObject), 0,
       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, client_slots},
  };
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&specs[face]));
  if (!type) return nullptr;
  PyTypeObject* expected = nullptr;
  // The process keeps one reference for good; a racing registration that lost uses the winner.
  if (!g_types[face].compare_exchange_strong(expected, type, std::memory_order_acq_rel)) {
    Py_DECREF(type);
    return expected;
  }
  return type;
}

PyObject* make_face(int face, PyObject* target) {
  PyTypeObject* type = g_types[face].load(std::memory_order_acquire);
  if (!type) {
    PyErr_SetString(PyExc_RuntimeError, "quarlo_control's blocking faces are not registered");
    return nullptr;
  }
  PyObject* self = PyType_GenericAlloc(type, 0);
  if (!self) return nullptr;
  reinterpret_cast<SyncObject*>(self)->target = Py_NewRef(target);
  return self;
}

}  // namespace

PyObject* make_call_sync(PyObject* call) { return make_face(kCallFace, call); }
PyObject* make_client_sync(PyObject* client) { return make_face(kClientFace, client); }

int add_sync_types(PyObject* module) {
  for (int face : {kCallFace, kClientFace}) {
    PyTypeObject* type = face_type(face);
    if (!type) return -1;
    if (PyModule_AddObjectRef(module, face == kCallFace ? "CallSync" : "ClientSync",
                              reinterpret_cast<PyObject*>(type)) < 0) {
      return -1;
    }
  }
  return 0;
}

}  // namespace quarlo::python
