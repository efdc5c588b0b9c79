// ControlServer: the per-call-connect mode. The server dials the application once per call; this
// class binds the listener lazily, installs the call bridge and runs the accept loop from serve().
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control/async_mutex.hpp"
#include "control/event.hpp"
#include "control/server.hpp"
#include "control/syntax.hpp"
#include "proto/log.hpp"
#include "python/classes/classes.hpp"
#include "python/classes/stats_dict.hpp"
#include "python/convert/argparse.hpp"
#include "python/dispatch/dispatch.hpp"
#include "python/dispatch/run_slot.hpp"
#include "python/futures/bridge.hpp"
#include "python/module/locks.hpp"
#include "python/module/ref.hpp"
#include "sip/sip_server.hpp"

namespace quarlo::python {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

struct ServerInner {
  ServerConfig config;
  AsyncMutex slot_lock;                  // held across a whole bind
  std::optional<sip::SipServer> server;  // guarded by slot_lock; never cleared once set
  std::atomic<bool> bound{false};        // set once `server` holds its final value
  RunSlot runs;                          // the handler and the latest serve()
  std::shared_ptr<HandlerPool> pool = HandlerPool::make();
  Mutex mutex;
  std::optional<std::string> local_addr QUARLO_GUARDED_BY(mutex);
};

struct ServerObject {
  PyObject_HEAD
  std::shared_ptr<ServerInner>* inner;  // owned
};

ServerInner& inner_of(PyObject* self) { return **reinterpret_cast<ServerObject*>(self)->inner; }
std::shared_ptr<ServerInner> shared_inner(PyObject* self) { return *reinterpret_cast<ServerObject*>(self)->inner; }

asio::awaitable<std::expected<sip::SipServer, ControlError>> ensure_server(std::shared_ptr<ServerInner> inner) {
  if (inner->bound.load(std::memory_order_acquire)) co_return *inner->server;
  co_await inner->slot_lock.async_lock(asio::use_awaitable);
  AsyncMutex::Guard permit = inner->slot_lock.adopt();
  if (inner->server) co_return *inner->server;
  auto bound = sip::SipServer::bind(inner->config);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  auto addr = bound->local_addr();
  if (!addr) co_return std::unexpected(std::move(addr.error()));
  {
    MutexLock lock(inner->mutex);
    inner->local_addr = endpoint_text(*addr);
  }
  inner->server = std::move(*bound);
  inner->bound.store(true, std::memory_order_release);
  co_return *inner->server;
}

constexpr const char* kInitNames[] = {"app",          "token",           "bind", "reply_timeout_ms", "ping_interval_ms",
                                      "ping_timeout_ms", "max_queued_bytes"};
constexpr ArgDefault kInitDefaults[] = {{"reply_timeout_ms", "10000"},
                                        {"ping_interval_ms", "20000"},
                                        {"ping_timeout_ms", "20000"},
                                        {"max_queued_bytes", "16777216"}};
// The first four by position or by name, as documented from the start; every later one by name only.
constexpr ArgSpec kInit{"ControlServer", kInitNames, 2, 4, 0, kInitDefaults};

PyObject* server_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* argv[7];
  if (!kInit.parse(args, kwargs, argv)) return nullptr;
  ServerConfig config;
  std::optional<std::string> bind;
  std::uint64_t reply_timeout_ms = 10000;
  std::uint64_t ping_interval_ms = 20000;
  std::uint64_t ping_timeout_ms = 20000;
  std::uint64_t max_queued_bytes = kDefaultMaxQueuedBytes;
  if (!convert(argv[0], "app", config.app) || !convert(argv[1], "token", config.token) ||
      !convert(argv[2], "bind", bind) || !convert(argv[3], "reply_timeout_ms", reply_timeout_ms) ||
      !convert(argv[4], "ping_interval_ms", ping_interval_ms) ||
      !convert(argv[5], "ping_timeout_ms", ping_timeout_ms) ||
      !convert_at_least_one(argv[6], "max_queued_bytes", max_queued_bytes)) {
    return nullptr;
  }
  const std::string bind_text = bind.value_or("0.0.0.0:8790");
  auto endpoint = parse_bind_address(bind_text);
  if (!endpoint) {
    PyErr_SetString(PyExc_ValueError, endpoint.error().c_str());
    return nullptr;
  }
  config.bind = *endpoint;
  config.reply_timeout = saturating_millis(reply_timeout_ms);
  config.ping_interval = saturating_millis(ping_interval_ms);
  config.ping_timeout = saturating_millis(ping_timeout_ms);
  config.max_queued_bytes = max_queued_bytes;

  Ref self(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  auto inner = std::make_shared<ServerInner>();
  inner->config = std::move(config);
  reinterpret_cast<ServerObject*>(self.get())->inner = new std::shared_ptr<ServerInner>(std::move(inner));
  return self.release();
}

void server_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<ServerObject*>(self);
  delete o->inner;
  o->inner = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// A str made from text, or None.
PyObject* optional_str(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
}

PyObject* server_bind(PyObject* self, PyObject*) {
  auto body = [](std::shared_ptr<ServerInner> state) -> asio::awaitable<Outcome> {
    auto server = co_await ensure_server(state);
    if (!server) co_return outcome_error(to_pyerr(server.error()));
    std::optional<std::string> addr;
    {
      MutexLock lock(state->mutex);
      addr = state->local_addr;
    }
    co_return [addr = std::move(addr)] { return optional_str(addr); };
  };
  return spawn_awaitable(body(shared_inner(self)));
}

PyObject* server_serve(PyObject* self, PyObject*) {
  auto inner = shared_inner(self);
  LoopBindingPtr binding = current_binding();
  if (!binding || prepare_dispatch() < 0) return nullptr;
  // Two loops would replace each other's dispatcher.
  std::optional<RunSlot::Start> start = inner->runs.begin("serve() is already in progress on this server");
  if (!start) return nullptr;
  CallHandler call_handler = call_handler_of(std::move(start->on_call));
  auto body = [](std::shared_ptr<ServerInner> state, LoopBindingPtr loop, CallHandler handler, ClosedFlag gate,
                 Event ended, std::optional<Event> previous) -> asio::awaitable<Outcome> {
    struct Ended {
      Event event;
      ~Ended() { event.set(); }
    } on_exit{std::move(ended)};
    if (previous) co_await previous->async_wait(asio::as_tuple(asio::use_awaitable));
    auto server = co_await ensure_server(state);
    if (!server) co_return outcome_error(to_pyerr(server.error()));
    // Without a handler the earlier bridge is removed, so a handler dropped by close() is never
    // called again.
    install_handler_bridge(*server->facade(), std::move(handler), loop, std::move(gate), state->pool);
    auto ended_by = co_await (server->run() || loop_lost(*loop).async_wait(asio::as_tuple(asio::use_awaitable)));
    if (ended_by.index() == 1) {
      // Woken by this serve()'s own cancellation (which also gives up the wait for the loop): the
      // serve() ends as cancelled, and the connection stays.
      if (!loop_lost(*loop).is_set()) throw boost::system::system_error(asio::error::operation_aborted);
      // The loop serve() belongs to was closed: stop accepting, as a cancelled serve() does.
      QUARLO_LOG(log::Level::Warn, log::kServerTarget, "control: event loop of serve() closed \u2014 not accepting");
      co_return outcome_none();
    }
    co_return outcome_error(to_pyerr(std::get<0>(std::move(ended_by))));
  };
  Event ended = start->ended;
  PyObject* future = spawn_awaitable(
      body(inner, binding, std::move(call_handler), start->gate, std::move(ended), start->previous_ended), binding);
  if (future) {
    inner->runs.started(*start, future);
  } else {
    start->ended.set();  // the body never started
  }
  return future;
}

PyObject* server_close(PyObject* self, PyObject*) {
  inner_of(self).runs.close();
  Py_RETURN_NONE;
}

PyObject* server_on_call(PyObject* self, PyObject* handler) {
  return inner_of(self).runs.set_handler(RunSlot::Handler::Call, handler);
}

PyObject* server_local_addr(PyObject* self, void*) {
  ServerInner& inner = inner_of(self);
  std::optional<std::string> addr;
  {
    MutexLock lock(inner.mutex);
    addr = inner.local_addr;
  }
  return optional_str(addr);
}

PyObject* server_stats(PyObject* self, PyObject*) {
  const ServerInner& inner = inner_of(self);
  if (!inner.bound.load(std::memory_order_acquire)) return stats_dict(nullptr, nullptr, false);
  return stats_dict(inner.server->server()->stats().get(), inner.server->facade().get(), false);
}

PyObject* server_aenter(PyObject* self, PyObject*) {
  auto body = [](SharedRef me) -> asio::awaitable<Outcome> {
    co_return [me = std::move(me)]() { return Py_NewRef(me.get()); };
  };
  return spawn_awaitable(body(SharedRef::borrow(self)));
}

PyObject* server_aexit(PyObject* self, PyObject* const*, Py_ssize_t) {
  Ref closed(server_close(self, nullptr));
  auto body = []() -> asio::awaitable<Outcome> { co_return [] { return Py_NewRef(Py_False); }; };
  return spawn_awaitable(body());
}

PyMethodDef server_methods[] = {
    {"bind", server_bind, METH_NOARGS,
     QUARLO_DOC("bind($self)", "Binds the listener, unless already bound; returns the bound address.")},
    {"serve", server_serve, METH_NOARGS,
     QUARLO_DOC("serve($self)",
                "Binds if needed, then accepts the server's per-call connections and dispatches each\n"
                "call to the handler registered when serve() was called. Runs until the listener fails\n"
                "(raising ControlError) or the awaitable is cancelled.")},
    {"run", server_serve, METH_NOARGS, QUARLO_DOC("run($self)", "The same as serve().")},
    {"close", server_close, METH_NOARGS,
     QUARLO_DOC("close($self)",
                "Stops dispatching accepted calls to Python and drops the handler. The listener\n"
                "stays bound; a running serve() keeps accepting until it is cancelled.")},
    {"on_call", server_on_call, METH_O,
     QUARLO_DOC("on_call($self, handler)",
                "Registers handler(call) for new calls; returns handler, so it works as a\n"
                "decorator. Takes effect at the next serve().")},
    {"stats", server_stats, METH_NOARGS,
     QUARLO_DOC("stats($self)", "Returns the server's counters as a dict.")},
    {"__aenter__", server_aenter, METH_NOARGS, QUARLO_DOC("__aenter__($self)", "Returns the server itself.")},
    {"__aexit__", as_method<server_aexit>(), METH_FASTCALL,
     QUARLO_DOC("__aexit__($self, /, *args)", "Closes the server; exceptions propagate.")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef server_getset[] = {
    {"local_addr", server_local_addr, nullptr, "The bound address as a str, or None before the first bind.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot server_slots[] = {
    {Py_tp_doc, const_cast<char*>(QUARLO_TYPE_DOC(kInit,
                                  "A listener the server dials once per call (per-call-connect mode).\n\n"
                                  "    server = ControlServer(\"demo\", \"secret\", bind=\"127.0.0.1:8790\")\n\n"
                                  "    @server.on_call\n"
                                  "    async def handle(call):\n"
                                  "        await call.answer()\n\n"
                                  "    await server.serve()\n\n"
                                  "Stores the configuration; binds nothing. `bind` is an \"ip:port\" address and\n"
                                  "defaults to \"0.0.0.0:8790\"; one that does not parse raises ValueError. Keepalive of\n"
                                  "each accepted connection: a WebSocket ping every `ping_interval_ms`; the connection\n"
                                  "counts as lost (and its call ends) when the pong answering a ping has not come within\n"
                                  "`ping_timeout_ms`, or when the dialer has taken none of what waits for it for as long;\n"
                                  "0 turns either off. At most `max_queued_bytes` (at least 1) of commands wait to be\n"
                                  "written on a connection; a command beyond fails at once with\n"
                                  "ControlConnectionError.\n"))},
    {Py_tp_new, reinterpret_cast<void*>(server_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(server_dealloc)},
    {Py_tp_methods, server_methods},
    {Py_tp_getset, server_getset},
    {0, nullptr},
};

PyType_Spec server_spec = {
    "quarlo_control.ControlServer",
    sizeof(ServerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    server_slots,
};

}  // namespace

int add_server_type(PyObject* module) {
  Ref type(PyType_FromModuleAndSpec(module, &server_spec, nullptr));
  if (!type) return -1;
  return PyModule_AddObjectRef(module, "ControlServer", type.get());
}

}  // namespace quarlo::python
