#include "python/dispatch/handler_pool.hpp"

#include "python/futures/bridge.hpp"

namespace quarlo::python {

namespace {

HandlerRunner::Hooks attached_hooks() {
  HandlerRunner::Hooks hooks;
  hooks.enter = [](const std::function<void()>& batch) { return attach_for_handlers(batch); };
  hooks.thread_ending = [] { drop_thread_state(); };
  return hooks;
}

}  // namespace

HandlerPool::HandlerPool() : HandlerRunner(attached_hooks()) {}

}  // namespace quarlo::python
