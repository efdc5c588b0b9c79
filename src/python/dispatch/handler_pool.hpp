// HandlerPool: the threads that call an owner's synchronous handlers (plain functions given to
// on_call and on_app_event): a HandlerRunner (control/handler_runner.hpp) whose jobs run attached
// to the interpreter. Each ControlClient and ControlServer has its own pool, so one owner's
// blocked handlers never hold up another's. Every handler call waiting to start gets a thread of
// its own, up to HandlerRunner::kMaxThreads per pool; a thread idle for HandlerRunner::kIdle
// retires, and gives its interpreter thread state back.
//
// A thread that has entered the interpreter runs every call queued by then before it leaves: with
// a loop that holds the interpreter most of the time, each entry can wait a switch interval or far
// longer. Once the interpreter is going away, nothing queued runs.
#pragma once

#include <memory>

#include "control/handler_runner.hpp"

namespace quarlo::python {

class HandlerPool final : public HandlerRunner {
 public:
  HandlerPool();
  static std::shared_ptr<HandlerPool> make() { return std::make_shared<HandlerPool>(); }
};

}  // namespace quarlo::python
