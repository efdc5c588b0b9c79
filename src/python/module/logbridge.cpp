#include "python/module/logbridge.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "proto/log.hpp"
#include "proto/quote.hpp"
#include "python/convert/argparse.hpp"
#include "python/module/lifecycle.hpp"
#include "python/module/locks.hpp"
#include "python/module/ref.hpp"

namespace quarlo::python {

namespace {

namespace log = quarlo::log;

// Records waiting for the drainer; beyond this many the newest are dropped and counted.
constexpr std::size_t kQueueCapacity = 8192;

// The Python level of each facade level; TRACE sits below DEBUG.
constexpr int kTraceLevel = 5;

int python_level(log::Level level) {
  switch (level) {
    case log::Level::Trace: return kTraceLevel;
    case log::Level::Debug: return 10;
    case log::Level::Info: return 20;
    case log::Level::Warn: return 30;
  }
  return 30;
}

// The lowest facade level a Python threshold lets through, or nullopt above WARNING.
std::optional<log::Level> facade_level(std::int64_t threshold) {
  if (threshold <= kTraceLevel) return log::Level::Trace;
  if (threshold <= 10) return log::Level::Debug;
  if (threshold <= 20) return log::Level::Info;
  if (threshold <= 30) return log::Level::Warn;
  return std::nullopt;
}

struct Queued {
  std::uint64_t generation;
  log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Process-wide, made on first use and never destroyed: the drainer may still be waiting on it
// while static destructors run at exit.
struct Bridge {
  Mutex mutex;  // guards everything below except `active`; never held across Python
  std::condition_variable_any wake;
  std::deque<Queued> queue QUARLO_GUARDED_BY(mutex);
  std::uint64_t dropped QUARLO_GUARDED_BY(mutex) = 0;     // records refused by a full queue since the last report
  std::uint64_t generations QUARLO_GUARDED_BY(mutex) = 0;  // the last generation handed out
  bool drainer_started QUARLO_GUARDED_BY(mutex) = false;
  PyInterpreterState* interpreter QUARLO_GUARDED_BY(mutex) = nullptr;
  // The generation whose records are delivered; 0 while disabled. Each enabling from the
  // disabled state starts a new one, so records of an earlier one are never delivered.
  std::atomic<std::uint64_t> active{0};
};

Bridge& bridge() {
  static Bridge* const instance = new Bridge();
  return *instance;
}

// The sink, on whichever thread emitted the record: copy, queue, wake the drainer.
void enqueue(std::uint64_t generation, const log::Record& record) {
  if (interpreter_going_away()) return;
  Queued queued{generation, record.level, std::string(record.target), std::string(record.message), {}};
  queued.fields.reserve(record.fields.size());
  for (const log::Field& f : record.fields) queued.fields.emplace_back(std::string(f.name), f.value);

  Bridge& b = bridge();
  bool was_empty = false;
  {
    MutexLock lock(b.mutex);
    if (b.active.load(std::memory_order_relaxed) != generation) return;  // disabled meanwhile
    if (b.queue.size() >= kQueueCapacity) {
      ++b.dropped;
      return;
    }
    was_empty = b.queue.empty();
    b.queue.push_back(std::move(queued));
  }
  if (was_empty) b.wake.notify_one();  // the drainer only sleeps on an empty queue
}

// ---- Formatting ----------------------------------------------------------------------------

// "control: read error error=\"connection reset\"".
std::string format_line(const Queued& q) {
  std::string line = q.message;
  for (const auto& [name, value] : q.fields) {
    line += ' ';
    line += name;
    line += '=';
    line += quarlo::quoted(value, QuoteStyle::LogValue);
  }
  return line;
}

// "quarlo_control_client::sip::app_event" -> "quarlo_control_client.sip.app_event".
std::string logger_name(std::string_view target) {
  std::string name;
  name.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
      name += '.';
      ++i;
    } else {
      name += target[i];
    }
  }
  return name;
}

// ---- Delivery (drainer thread, attached) ---------------------------------------------------

Ref text(std::string_view s) {
  return Ref(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// What one delivery round needs from `logging`.
struct Logging {
  Ref get_logger;
  Ref str_is_enabled_for = Ref(PyUnicode_InternFromString("isEnabledFor"));
  Ref str_log = Ref(PyUnicode_InternFromString("log"));
  Ref kwnames_extra = Ref(Py_BuildValue("(s)", "extra"));

  Logging() : get_logger(PyImport_ImportModuleAttrString("logging", "getLogger")) {}
  bool ok() const { return get_logger && str_is_enabled_for && str_log && kwnames_extra; }
};

// Hands one record to its logger. False with an exception set on failure.
bool deliver(const Logging& py, std::string_view target, int level, const std::string& message,
             const std::vector<std::pair<std::string, std::string>>& fields, const std::string& line) {
  Ref name = text(logger_name(target));
  if (!name) return false;
  Ref logger(PyObject_CallOneArg(py.get_logger.get(), name.get()));
  if (!logger) return false;
  Ref py_level(PyLong_FromLong(level));
  if (!py_level) return false;
  Ref enabled(PyObject_CallMethodOneArg(logger.get(), py.str_is_enabled_for.get(), py_level.get()));
  if (!enabled) return false;
  const int wanted = PyObject_IsTrue(enabled.get());
  if (wanted <= 0) return wanted == 0;

  Ref msg = text(line);
  Ref fixed = text(message);
  Ref field_dict(PyDict_New());
  Ref extra(PyDict_New());
  if (!msg || !fixed || !field_dict || !extra) return false;
  for (const auto& [k, v] : fields) {
    Ref key = text(k);
    Ref value = text(v);
    if (!key || !value || PyDict_SetItem(field_dict.get(), key.get(), value.get()) < 0) return false;
  }
  if (PyDict_SetItemString(extra.get(), "quarlo_message", fixed.get()) < 0 ||
      PyDict_SetItemString(extra.get(), "quarlo_fields", field_dict.get()) < 0) {
    return false;
  }
  // logger.log(level, msg, extra=extra)
  PyObject* args[] = {logger.get(), py_level.get(), msg.get(), extra.get()};
  Ref result(PyObject_VectorcallMethod(py.str_log.get(), args, 3, py.kwnames_extra.get()));
  return static_cast<bool>(result);
}

void deliver_batch(std::deque<Queued>& batch, std::uint64_t dropped) {
  Bridge& b = bridge();
  const Logging py;
  if (!py.ok()) {
    PyErr_FormatUnraisable("Exception ignored while forwarding quarlo_control log records");
    return;
  }
  for (const Queued& q : batch) {
    if (interpreter_going_away()) return;
    if (b.active.load(std::memory_order_relaxed) != q.generation) continue;
    if (!deliver(py, q.target, python_level(q.level), q.message, q.fields, format_line(q))) {
      PyErr_FormatUnraisable("Exception ignored while forwarding a quarlo_control log record");
    }
  }
  if (dropped != 0 && b.active.load(std::memory_order_relaxed) != 0 && !interpreter_going_away()) {
    const std::string message = "logging: records dropped \u2014 the handlers fell behind";
    const std::vector<std::pair<std::string, std::string>> fields{{"count", std::to_string(dropped)}};
    const Queued report{0, log::Level::Warn, std::string(kBridgeTarget), message, fields};
    if (!deliver(py, report.target, python_level(report.level), message, fields, format_line(report))) {
      PyErr_FormatUnraisable("Exception ignored while forwarding a quarlo_control log record");
    }
  }
}

// Names the drainer in Python's view of threads (LogRecord.threadName). Best effort.
void name_python_thread() {
  Ref current(PyImport_ImportModuleAttrString("threading", "current_thread"));
  Ref thread(current ? PyObject_CallNoArgs(current.get()) : nullptr);
  Ref name = text("quarlo-log");
  if (!thread || !name || PyObject_SetAttrString(thread.get(), "name", name.get()) < 0) PyErr_Clear();
}

// The drainer: one thread state made on its first delivery and kept, attached only while it
// delivers. Never exits; never attaches once the interpreter is going away.
void drain() {
  pthread_setname_np(pthread_self(), "quarlo-log");
  Bridge& b = bridge();
  PyThreadState* tstate = nullptr;
  std::deque<Queued> batch;
  for (;;) {
    std::uint64_t dropped = 0;
    PyInterpreterState* interpreter = nullptr;
    {
      MutexLock lock(b.mutex);
      while (b.queue.empty() && b.dropped == 0) b.wake.wait(b.mutex);
      batch.swap(b.queue);
      dropped = std::exchange(b.dropped, 0);
      interpreter = b.interpreter;
    }
    // The whole delivery is one pass of the attach gate: the exit waits for it, so the records'
    // handlers are never frozen by finalisation while they hold their locks.
    if (AttachPass pass; pass && Py_IsInitialized() != 0) {
      const bool first = tstate == nullptr;
      if (first) tstate = PyThreadState_New(interpreter);
      if (tstate) {
        PyEval_RestoreThread(tstate);
        if (first) name_python_thread();
        deliver_batch(batch, dropped);
        PyEval_SaveThread();
      }
    }
    batch.clear();
  }
}

// ---- The Python functions -------------------------------------------------------------------

// Names level 5 "TRACE" unless the application already named it.
bool name_trace_level() {
  Ref get_name(PyImport_ImportModuleAttrString("logging", "getLevelName"));
  if (!get_name) return false;
  Ref level(PyLong_FromLong(kTraceLevel));
  if (!level) return false;
  Ref current(PyObject_CallOneArg(get_name.get(), level.get()));
  if (!current) return false;
  Ref unnamed(PyUnicode_FromFormat("Level %d", kTraceLevel));
  if (!unnamed) return false;
  const int same = PyObject_RichCompareBool(current.get(), unnamed.get(), Py_EQ);
  if (same <= 0) return same == 0;
  Ref add(PyImport_ImportModuleAttrString("logging", "addLevelName"));
  if (!add) return false;
  Ref result(PyObject_CallFunction(add.get(), "is", kTraceLevel, "TRACE"));
  return static_cast<bool>(result);
}

constexpr const char* kEnableNames[] = {"level"};
constexpr ArgDefault kEnableDefaults[] = {{"level", "10"}};
constexpr ArgSpec kEnable{"enable_logging", kEnableNames, 0, 1, 0, kEnableDefaults};

PyObject* enable_logging(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[1];
  if (!kEnable.parse(args, nargs, kwnames, argv)) return nullptr;
  std::int64_t threshold = 10;
  if (!convert(argv[0], "level", threshold)) return nullptr;
  if (!name_trace_level()) return nullptr;

  const std::optional<log::Level> min_level = facade_level(threshold);
  Bridge& b = bridge();
  MutexLock lock(b.mutex);  // held briefly; nothing here calls into Python
  if (!b.drainer_started) {
    try {
      std::thread(drain).detach();
    } catch (const std::system_error& e) {
      PyErr_Format(PyExc_RuntimeError, "cannot start the logging thread: %s", e.what());
      return nullptr;
    }
    b.drainer_started = true;
  }
  b.interpreter = PyInterpreterState_Get();
  std::uint64_t generation = b.active.load(std::memory_order_relaxed);
  if (generation == 0) {
    generation = ++b.generations;
    b.active.store(generation, std::memory_order_relaxed);
  }
  if (min_level) {
    log::set_sink([generation](const log::Record& r) { enqueue(generation, r); }, *min_level);
  } else {
    log::set_sink(nullptr);  // above WARNING: no record qualifies
  }
  Py_RETURN_NONE;
}

PyObject* disable_logging(PyObject*, PyObject*) {
  Bridge& b = bridge();
  std::deque<Queued> discarded;
  {
    MutexLock lock(b.mutex);
    b.active.store(0, std::memory_order_relaxed);
    log::set_sink(nullptr);
    discarded.swap(b.queue);
    b.dropped = 0;
  }
  Py_RETURN_NONE;
}

PyMethodDef kLoggingDefs[] = {
    {"enable_logging", as_method<enable_logging>(), METH_FASTCALL | METH_KEYWORDS,
     QUARLO_FUNCTION_DOC(kEnable,
         "Sends the module's log records to the standard logging module.\n"
         "\n"
         "Every record goes to a logger under \"quarlo_control_client\", named after its\n"
         "source: \".client\" (connecting, losing and regaining the connection), \".session\"\n"
         "(commands, replies and frames), \".server\" (the per-call listener), \".sip\" (calls\n"
         "and their events), \".sip.app_event\" (application events) or \".bridge\" (the\n"
         "hand-over to Python: closed event loops, records dropped). Levels are WARNING,\n"
         "INFO, DEBUG and TRACE (5, below DEBUG; every command sent). The message is the\n"
         "record's fixed text followed by its fields as name=value; the record also carries\n"
         "them apart as the attributes quarlo_message (str) and quarlo_fields (dict of str).\n"
         "Records below `level` are not produced at all.\n"
         "\n"
         "A background thread hands the records over, so they reach the handlers shortly\n"
         "after the fact; if the handlers fall behind, the excess is dropped and counted in a\n"
         "WARNING on \"quarlo_control_client.bridge\". Calling it again changes the level.")},
    {"disable_logging", disable_logging, METH_NOARGS,
     QUARLO_DOC("disable_logging()",
                "Stops sending log records to the logging module; records not yet handed over\n"
                "are discarded. A record already being handed over may still arrive.")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_logging(PyObject* module) { return PyModule_AddFunctions(module, kLoggingDefs); }

}  // namespace quarlo::python
