// The engine's shared client of the control worker tavrin_control for everything outside the
// simulation runtime: the MMS explorer's commands, commands to real IEDs and those of the
// gateway. It starts the worker on first use, checks its capabilities, runs all commands one
// after the other under one lock, turns a command's loose options into the worker's control
// fields and replaces a worker that stopped answering. A device's refusal is a result with
// "ok" false, not an error; Summary gives the line shown to the user.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pyjson/value.h"
#include "tools/worker/worker.h"

namespace tools::control {

using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

// An option error that is only a text (not an apperr::Error, so it carries no kind).
class TextError : public std::exception {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// One direct or select-before-operate control.
class Operator {
 public:
  virtual ~Operator() = default;
  // host: the device's IPv4 address; port: passed on unchanged; options: normally an object
  // with originator, interlock_check, synchro_check, test and local. The worker's result
  // object (empty when it is not an object). Throws the errors of Client::Operate.
  virtual ObjectPtr Operate(const std::string& host, const Value& port, const std::string& ref,
                            const Value& value, const Value& options) = 0;
};

// One typed control step ("typed_select", "typed_operate" or "typed_cancel") with the complete
// request the caller built.
class TypedOperator {
 public:
  virtual ~TypedOperator() = default;
  virtual ObjectPtr Typed(const std::string& op, const Object& args) = 0;
};

class Client final : public Operator, public TypedOperator {
 public:
  // executable: tavrin_control in the native folder; spawn: how the worker starts.
  explicit Client(std::string executable, worker::Spawner spawn = worker::Spawn);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Throws (before taking the lock) what Options throws; then the kind-3 errors of a missing
  // or outdated program, the worker's start and hello failures, Value's refusal, and the
  // request's failures (worker::Timeout after 30 s, which kills and forgets the worker).
  ObjectPtr Operate(const std::string& host, const Value& port, const std::string& ref,
                    const Value& value, const Value& options) override;
  // Sends hello first and requires "typed_commands" (and "typed_local" when args hold a
  // non-empty local); args go out unchanged.
  ObjectPtr Typed(const std::string& op, const Object& args) override;
  // Forgets the worker and ends it (after a command in flight). A later command starts a new
  // one.
  void Close();

 private:
  std::shared_ptr<worker::Process> Worker();  // under mu_
  Value Request(const std::shared_ptr<worker::Process>& process, std::string_view op,
                const Object& args);  // under mu_

  const std::string executable_;
  const worker::Spawner spawn_;
  std::mutex mu_;
  std::shared_ptr<worker::Process> process_;
};

// True when reply is an object whose "capabilities" is a list holding the text name.
bool HasCapability(const Value& reply, std::string_view name);

// The control fields {or_cat, interlock_check, synchro_check, test} of loose options. Throws
// TextError ("AttributeError: object has no attribute 'get'", "TypeError: unhashable type:
// 'dict'" or 'list') or a kind-1 apperr::Error.
ObjectPtr Options(const Value& options);
// A Boolean or a 32-bit integer, unchanged; throws a kind-1 apperr::Error otherwise.
Value CheckValue(const Value& value);
// The one-line summary of an operate result.
std::string Summary(const Object& result);

}  // namespace tools::control
