// A CommandTransport for tests: records every command and answers it by a rule.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control/transport.hpp"

namespace quarlo::testing {

// One command as start_command received it, kept so tests can check what was sent.
struct SentCommand {
  std::string verb;
  std::optional<std::string> module;
  Json target;
  Json args;
};

// start_command answers synchronously: the handler runs before the call returns.
class FakeTransport final : public CommandTransport {
 public:
  using Rule = std::function<CommandResult(const SentCommand&)>;

  // The default rule answers every command with JSON null.
  explicit FakeTransport(Rule rule = [](const SentCommand&) -> CommandResult { return Json(nullptr); })
      : rule_(std::move(rule)) {}

  void start_command(std::string verb, std::optional<std::string> module, Json target, Json args,
                     ReplyHandler done) override {
    SentCommand sent{std::move(verb), std::move(module), std::move(target), std::move(args)};
    {
      // Released before the rule and handler run, so a handler that sends another command does not
      // relock this mutex.
      std::lock_guard lock(mutex_);
      sent_.push_back(sent);
    }
    done(rule_(sent));
  }

  // Returns a copy taken under the lock.
  std::vector<SentCommand> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  Rule rule_;
  mutable std::mutex mutex_;
  std::vector<SentCommand> sent_;
};

}  // namespace quarlo::testing
