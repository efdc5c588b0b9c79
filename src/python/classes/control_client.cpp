// ControlClient: the outbound mode. Holds the configuration, connects lazily (once, however many
// operations ask at the same time), exposes raw commands, registers the handlers and drives the
// supervised connection loop from run().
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
#include "proto/log.hpp"
#include "python/classes/classes.hpp"
#include "python/classes/stats_dict.hpp"
#include "python/convert/argparse.hpp"
#include "python/convert/args.hpp"
#include "python/convert/convert.hpp"
#include "python/dispatch/dispatch.hpp"
#include "python/dispatch/run_slot.hpp"
#include "python/futures/blocking.hpp"
#include "python/futures/bridge.hpp"
#include "python/module/ref.hpp"
#include "sip/sip_client.hpp"

namespace quarlo::python {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kDefaultUrl = "ws://127.0.0.1:9090/control/ws";

// Shared by the Python object, every task of its operations and the handler bridges.
struct ClientInner {
  ClientConfig config;
  AsyncMutex slot_lock;                  // held across a whole connect
  std::optional<sip::SipClient> client;  // guarded by slot_lock; never cleared once set
  std::atomic<bool> connected{false};    // set once `client` holds its final value
  RunSlot runs;                          // the handlers and the latest run()
  std::shared_ptr<HandlerPool> pool = HandlerPool::make();

  // Whoever lets go last (the Python object, or a task that outlived it) stops the core client:
  // its session's reader keeps the core client alive, and the core client keeps the session.
  // Never waits.
  ~ClientInner() {
    if (client) client->shutdown();
  }
};

struct ClientObject {
  PyObject_HEAD
  std::shared_ptr<ClientInner>* inner;  // owned
};

ClientInner& inner_of(PyObject* self) { return **reinterpret_cast<ClientObject*>(self)->inner; }
std::shared_ptr<ClientInner> shared_inner(PyObject* self) { return *reinterpret_cast<ClientObject*>(self)->inner; }

// The connected client, connecting first if nobody has yet. Concurrent callers connect once.
asio::awaitable<std::expected<sip::SipClient, ControlError>> ensure_client(std::shared_ptr<ClientInner> inner) {
  // Once connected the slot never changes again: read it without queueing on the lock.
  if (inner->connected.load(std::memory_order_acquire)) co_return *inner->client;
  co_await inner->slot_lock.async_lock(asio::use_awaitable);
  AsyncMutex::Guard permit = inner->slot_lock.adopt();  // released however the connect ends
  if (inner->client) co_return *inner->client;
  auto connected = co_await sip::SipClient::connect(inner->config);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  inner->client = std::move(*connected);
  inner->connected.store(true, std::memory_order_release);
  co_return *inner->client;
}

// Stops the core client if the slot can be taken without waiting (never blocks the caller).
void stop_without_waiting(ClientInner& inner) {
  if (!inner.slot_lock.try_lock()) return;  // a connect is in progress: nothing to stop yet
  AsyncMutex::Guard permit = inner.slot_lock.adopt();
  if (inner.client) inner.client->shutdown();
}

// ---- constructor --------------------------------------------------------------------------

constexpr const char* kInitNames[] = {"app",          "token",           "url",
                                      "protocol",     "reply_timeout_ms", "reconnect_backoff_ms",
                                      "ping_interval_ms", "ping_timeout_ms", "max_queued_bytes"};
constexpr ArgDefault kInitDefaults[] = {
    {"protocol", "1"},           {"reply_timeout_ms", "10000"}, {"reconnect_backoff_ms", "1000"},
    {"ping_interval_ms", "20000"}, {"ping_timeout_ms", "20000"}, {"max_queued_bytes", "16777216"},
};
// The first six by position or by name, as documented from the start; every later one by name only.
constexpr ArgSpec kInit{"ControlClient", kInitNames, 2, 6, 0, kInitDefaults};

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* argv[9];
  if (!kInit.parse(args, kwargs, argv)) return nullptr;
  ClientConfig config;
  std::optional<std::string> url;
  std::uint32_t protocol = 1;
  std::uint64_t reply_timeout_ms = 10000;
  std::uint64_t backoff_ms = 1000;
  std::uint64_t ping_interval_ms = 20000;
  std::uint64_t ping_timeout_ms = 20000;
  std::uint64_t max_queued_bytes = kDefaultMaxQueuedBytes;
  if (!convert(argv[0], "app", config.app) || !convert(argv[1], "token", config.token) ||
      !convert(argv[2], "url", url) || !convert(argv[3], "protocol", protocol) ||
      !convert(argv[4], "reply_timeout_ms", reply_timeout_ms) ||
      !convert(argv[5], "reconnect_backoff_ms", backoff_ms) ||
      !convert(argv[6], "ping_interval_ms", ping_interval_ms) ||
      !convert(argv[7], "ping_timeout_ms", ping_timeout_ms) ||
      !convert_at_least_one(argv[8], "max_queued_bytes", max_queued_bytes)) {
    return nullptr;
  }
  config.url = url.value_or(kDefaultUrl);
  config.protocol = protocol;
  config.reply_timeout = saturating_millis(reply_timeout_ms);
  config.reconnect_backoff = saturating_millis(backoff_ms);
  config.ping_interval = saturating_millis(ping_interval_ms);
  config.ping_timeout = saturating_millis(ping_timeout_ms);
  config.max_queued_bytes = max_queued_bytes;

  Ref self(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  auto inner = std::make_shared<ClientInner>();
  inner->config = std::move(config);
  reinterpret_cast<ClientObject*>(self.get())->inner = new std::shared_ptr<ClientInner>(std::move(inner));
  return self.release();
}

// The core client, when connected and not stopped (by shutdown() or close()).
const sip::SipClient* running_client(const ClientInner& inner) {
  // Once connected the slot never changes again: read without the lock.
  if (!inner.connected.load(std::memory_order_acquire)) return nullptr;
  if (inner.client->client().shared()->is_shut_down()) return nullptr;
  return &*inner.client;
}

// An object dropped with its connection still open says so, as a socket or a transport does, and
// closes it; a core client left without a connection (lost, or refused) is stopped all the same.
// Nothing else could stop it any more, even while tasks of its operations (or a run()) still hold
// the shared state. Stopping never waits and takes no lock that is held while anything waits for
// the interpreter. Doing it here rather than in the dealloc keeps a finalizer called again (the
// warning may keep the object alive for a while) from warning twice. A connect still in progress
// is stopped once its task lets go (~ClientInner).
void client_finalize(PyObject* self) {
  auto* o = reinterpret_cast<ClientObject*>(self);
  const sip::SipClient* client = o->inner ? running_client(**o->inner) : nullptr;
  if (!client) return;
  // A short hold of the session slot's lock, which is never held around Python.
  auto session = client->client().shared()->current_session();
  if (session && !session->is_closed()) {
    PyObject* raised = PyErr_GetRaisedException();
    if (PyErr_ResourceWarning(self, 1, "unclosed ControlClient %R", self) < 0) PyErr_WriteUnraisable(self);
    PyErr_SetRaisedException(raised);
  }
  client->shutdown();
}

void client_dealloc(PyObject* self) {
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  auto* o = reinterpret_cast<ClientObject*>(self);
  delete o->inner;  // background tasks keep their own references
  o->inner = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- methods --------------------------------------------------------------------------------

PyObject* client_connect(PyObject* self, PyObject*) {
  auto body = [](std::shared_ptr<ClientInner> inner) -> asio::awaitable<Outcome> {
    auto client = co_await ensure_client(std::move(inner));
    if (!client) co_return outcome_error(to_pyerr(client.error()));
    co_return outcome_none();
  };
  return spawn_awaitable(body(shared_inner(self)));
}

asio::awaitable<Outcome> command_body(std::shared_ptr<ClientInner> inner, std::string verb,
                                      std::optional<std::string> module, Json target, Json args) {
  auto client = co_await ensure_client(std::move(inner));
  if (!client) co_return outcome_error(to_pyerr(client.error()));
  co_return outcome_result(
      co_await client->client().command(std::move(verb), std::move(module), std::move(target), std::move(args)));
}

constexpr const char* kCommandNames[] = {"verb", "module", "target", "args"};
constexpr ArgSpec kCommand{"command", kCommandNames, 1, 4};

PyObject* client_command(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[4];
  if (!kCommand.parse(args, nargs, kwnames, argv)) return nullptr;
  std::string verb;
  std::optional<std::string> module;
  std::optional<Json> target;
  std::optional<Json> cmd_args;
  if (!convert(argv[0], "verb", verb) || !convert(argv[1], "module", module)) return nullptr;
  if (!optional_json(argv[2], target)) {
    add_processing_note("target");
    return nullptr;
  }
  if (!optional_json(argv[3], cmd_args)) {
    add_processing_note("args");
    return nullptr;
  }
  ClientInner& inner = inner_of(self);
  if (inner.connected.load(std::memory_order_acquire)) {
    // Connected (for good: the slot never changes again): the command goes out from here.
    return reply_awaitable([&](ReplyHandler done) {
      inner.client->client().start_command(std::move(verb), std::move(module), target.value_or(nullptr),
                                           cmd_args.value_or(nullptr), std::move(done));
    });
  }
  return spawn_awaitable(command_body(shared_inner(self), std::move(verb), std::move(module),
                                      target.value_or(nullptr), cmd_args.value_or(nullptr)));
}

PyObject* client_describe(PyObject* self, PyObject*) {
  return spawn_awaitable(command_body(shared_inner(self), "describe", std::nullopt, nullptr, nullptr));
}

PyObject* client_run(PyObject* self, PyObject*) {
  auto inner = shared_inner(self);
  LoopBindingPtr binding = current_binding();
  if (!binding || prepare_dispatch() < 0) return nullptr;
  // Two loops would open two connections and deliver every event twice.
  std::optional<RunSlot::Start> start = inner->runs.begin("run() is already in progress on this client");
  if (!start) return nullptr;
  CallHandler calls = call_handler_of(std::move(start->on_call));
  // The hook is made here, attached; it holds the handler for as long as the client keeps it.
  ConnectionHook hook = connection_bridge(std::move(start->on_connection_change), binding, start->gate);
  auto body = [](std::shared_ptr<ClientInner> state, LoopBindingPtr loop, CallHandler call_handler,
                 CallHandler app_handler, ConnectionHook connection_hook, ClosedFlag gate, Event ended,
                 std::optional<Event> previous) -> asio::awaitable<Outcome> {
    struct Ended {
      Event event;
      ~Ended() { event.set(); }
    } on_exit{std::move(ended)};
    // A cancelled run() may still be winding down: it ends at its next step.
    if (previous) co_await previous->async_wait(asio::as_tuple(asio::use_awaitable));
    auto client = co_await ensure_client(state);
    if (!client) co_return outcome_error(to_pyerr(client.error()));
    if (gate->is_closed()) {
      // close() landed while the connect was in progress and could not stop it: stop now
      // rather than supervise a connection the application has closed.
      client->shutdown();
      co_return outcome_none();
    }
    // A run() after shutdown() or close() has nothing to supervise, and must not take the calls
    // held for want of a handler, which the client's end is about to release.
    if (client->client().shared()->is_shut_down()) co_return outcome_none();
    if (app_handler.fn) install_app_event_bridge(*client->facade(), std::move(app_handler), loop, gate, state->pool);
    // A run without a connection handler removes the earlier one, as for calls.
    client->client().install_connection_hook(std::move(connection_hook));
    // A run without a handler removes the earlier bridge: a handler dropped by close() is never
    // called again.
    install_handler_bridge(*client->facade(), std::move(call_handler), loop, gate, state->pool);
    auto ended_by = co_await (client->client().run() || loop_lost(*loop).async_wait(asio::as_tuple(asio::use_awaitable)));
    if (ended_by.index() == 1) {
      // Woken by this run()'s own cancellation (which also gives up the wait for the loop): the
      // run() ends as cancelled, and the connection stays.
      if (!loop_lost(*loop).is_set()) throw boost::system::system_error(asio::error::operation_aborted);
      // The loop run() belongs to was closed: nobody is left to handle calls or to await this
      // run, so the connection goes rather than park calls that nobody can reach.
      QUARLO_LOG(log::Level::Warn, log::kClientTarget, "control: event loop of run() closed \u2014 shutting down");
      client->shutdown();
      co_return outcome_none();
    }
    if (auto error = std::get<0>(std::move(ended_by))) co_return outcome_error(to_pyerr(*error));
    co_return outcome_none();
  };
  Event ended = start->ended;
  std::optional<Event> previous = start->previous_ended;
  CallHandler app_handler = call_handler_of(std::move(start->on_app_event));
  PyObject* future = spawn_awaitable(body(inner, binding, std::move(calls), std::move(app_handler),
                                          std::move(hook), start->gate, std::move(ended),
                                          std::move(previous)),
                                     binding);
  if (future) {
    inner->runs.started(*start, future);
  } else {
    start->ended.set();  // the body never started
  }
  return future;
}

PyObject* client_shutdown(PyObject* self, PyObject*) {
  stop_without_waiting(inner_of(self));
  Py_RETURN_NONE;
}

void close_client(ClientInner& inner) {
  inner.runs.close();
  stop_without_waiting(inner);
}

PyObject* client_close(PyObject* self, PyObject*) {
  close_client(inner_of(self));
  Py_RETURN_NONE;
}

PyObject* client_on_call(PyObject* self, PyObject* handler) {
  return inner_of(self).runs.set_handler(RunSlot::Handler::Call, handler);
}
PyObject* client_on_app_event(PyObject* self, PyObject* handler) {
  return inner_of(self).runs.set_handler(RunSlot::Handler::AppEvent, handler);
}

PyObject* client_on_connection_change(PyObject* self, PyObject* handler) {
  return inner_of(self).runs.set_handler(RunSlot::Handler::ConnectionChange, handler);
}

// The connection's state: "disconnected" before the first connection (and after a loss that no
// run() repairs), "connected", "reconnecting" while a run() makes a new connection, "closed"
// after shutdown() or close().
PyObject* client_get_state(PyObject* self, void*) {
  const ClientInner& inner = inner_of(self);
  std::string_view name = "disconnected";
  if (inner.connected.load(std::memory_order_acquire)) name = state_name(inner.client->client().state());
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

PyObject* client_stats(PyObject* self, PyObject*) {
  const ClientInner& inner = inner_of(self);
  if (!inner.connected.load(std::memory_order_acquire)) return stats_dict(nullptr, nullptr, true);
  const sip::SipClient& client = *inner.client;
  return stats_dict(client.client().shared()->stats().get(), client.facade().get(), true);
}

PyObject* client_aenter(PyObject* self, PyObject*) {
  auto body = [](SharedRef me) -> asio::awaitable<Outcome> {
    co_return [me = std::move(me)]() { return Py_NewRef(me.get()); };
  };
  return spawn_awaitable(body(SharedRef::borrow(self)));
}

PyObject* client_aexit(PyObject* self, PyObject* const*, Py_ssize_t) {
  close_client(inner_of(self));
  auto body = []() -> asio::awaitable<Outcome> { co_return [] { return Py_NewRef(Py_False); }; };
  return spawn_awaitable(body());
}

}  // namespace

// In control_client_originate.cpp, with the originate argument checks.
PyObject* client_originate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

namespace {

// The coroutine methods first: the blocking face (client.sync) has these.
constexpr std::size_t kAwaitableMethods = 4;

PyMethodDef client_methods[] = {
    {"connect", client_connect, METH_NOARGS,
     QUARLO_DOC("connect($self)", "Connects and greets the server, unless already connected.")},
    {"command", as_method<client_command>(), METH_FASTCALL | METH_KEYWORDS,
     QUARLO_METHOD_DOC(kCommand,
                "Sends a raw command and returns the reply's result.")},
    {"describe", client_describe, METH_NOARGS,
     QUARLO_DOC("describe($self)", "Returns the server's description of its registered adapters.")},
    {"originate", as_method<client_originate>(), METH_FASTCALL | METH_KEYWORDS,
     QUARLO_METHOD_DOC(kOriginateSpec,
                "Places an outbound call under the channel id `channel`, to the URI `to` or to every\n"
                "phone registered at the address-of-record `aor`, and returns a dict describing the\n"
                "new channel as soon as the INVITE is on the wire; the answer, a failure or the ring\n"
                "time-out arrive later as events on the channel. Needs one media plan: media=True\n"
                "(the server anchors the leg), sdp=... or body=....\n\n"
                "    leg = await client.originate(\"out-1\", aor=\"sip:alice@example.com\",\n"
                "                                 strategy=\"parallel\", media=True)")},
    {"run", client_run, METH_NOARGS,
     QUARLO_DOC("run($self)",
                "Connects if needed, then keeps the connection alive and dispatches calls and\n"
                "application events to the handlers registered when run() was called, until\n"
                "shutdown() or close().")},
    {"shutdown", client_shutdown, METH_NOARGS,
     QUARLO_DOC("shutdown($self)", "Stops the client: run() returns and the connection is closed.")},
    {"close", client_close, METH_NOARGS,
     QUARLO_DOC("close($self)",
                "Stops dispatching to the handlers, stops the client and drops the handlers.\n"
                "Call it (or use `async with`) before the interpreter exits.")},
    {"on_call", client_on_call, METH_O,
     QUARLO_DOC("on_call($self, handler)",
                "Registers handler(call) for new calls; returns handler, so it works as a\n"
                "decorator. Takes effect at the next run().")},
    {"on_app_event", client_on_app_event, METH_O,
     QUARLO_DOC("on_app_event($self, handler)",
                "Registers handler(event, payload) for application events; returns handler.\n"
                "Takes effect at the next run().")},
    {"on_connection_change", client_on_connection_change, METH_O,
     QUARLO_DOC("on_connection_change($self, handler)",
                "Registers handler(change) for changes of the connection; returns handler.\n"
                "Takes effect at the next run(). It is called on the event loop, in order.")},
    {"stats", client_stats, METH_NOARGS,
     QUARLO_DOC("stats($self)", "Returns the client's counters as a dict.")},
    {"__aenter__", client_aenter, METH_NOARGS, QUARLO_DOC("__aenter__($self)", "Returns the client itself.")},
    {"__aexit__", as_method<client_aexit>(), METH_FASTCALL,
     QUARLO_DOC("__aexit__($self, /, *args)", "Closes the client; exceptions propagate.")},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* client_get_sync(PyObject* self, void*) { return make_client_sync(self); }

PyGetSetDef client_getset[] = {
    {"sync", client_get_sync, nullptr,
     const_cast<char*>("The blocking face of this client (a ClientSync): connect, command, describe and\n"
                       "originate, each returning its result instead of an awaitable."),
     nullptr},
    {"state", client_get_state, nullptr,
     const_cast<char*>("The connection's state: \"disconnected\", \"connected\", \"reconnecting\" or \"closed\"."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot client_slots[] = {
    {Py_tp_doc, const_cast<char*>(QUARLO_TYPE_DOC(
                    kInit,
                    "An outbound control connection to the server, carrying every call parked under\n"
                    "the application name.\n\n"
                    "    client = ControlClient(\"demo\", \"secret\", url=\"ws://127.0.0.1:9090/control/ws\")\n\n"
                    "    @client.on_call\n"
                    "    async def handle(call):\n"
                    "        await call.answer()\n\n"
                    "    await client.run()\n\n"
                    "Stores the configuration; touches no network and needs no event loop. `url`\n"
                    "defaults to \"ws://127.0.0.1:9090/control/ws\". Keepalive: a WebSocket ping every\n"
                    "`ping_interval_ms`; the connection counts as lost (and run() reconnects) when the pong\n"
                    "answering a ping has not come within `ping_timeout_ms`, or when the server has taken\n"
                    "none of what waits for it for as long; 0 turns either off. At most `max_queued_bytes`\n"
                    "(at least 1) of commands wait to be written; a command beyond fails at once with\n"
                    "ControlConnectionError.\n"))},
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(client_finalize)},
    {Py_tp_methods, client_methods},
    {Py_tp_getset, client_getset},
    {0, nullptr},
};

PyType_Spec client_spec = {
    "quarlo_control.ControlClient",
    sizeof(ClientObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    client_slots,
};

}  // namespace

std::span<const PyMethodDef> client_awaitable_methods() { return {client_methods, kAwaitableMethods}; }

int add_client_type(PyObject* module) {
  Ref type(PyType_FromModuleAndSpec(module, &client_spec, nullptr));
  if (!type) return -1;
  return PyModule_AddObjectRef(module, "ControlClient", type.get());
}

// The client's connected SipClient for originate(), connecting first when needed.
asio::awaitable<std::expected<sip::SipClient, ControlError>> client_for_originate(PyObject* self) {
  return ensure_client(shared_inner(self));
}

}  // namespace quarlo::python
