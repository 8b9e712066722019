#pragma once
// One running instance: a second start hands its working directory and arguments to the first
// and ends. The hand-over is "cwd|arg0|…|argN" in UTF-8 with a terminating NUL.

#include "common/result.hpp"
#include "config/product.hpp"
#include "shell/event_loop.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

inline constexpr unsigned long kHandoverKind = 1542;
// A hand-over is a command line; anything larger is not one of ours.
inline constexpr std::size_t kMaxHandoverBytes = 1024 * 1024;

// How long a second start waits for the running instance to take its hand-over. One that takes
// longer is stuck, and the start must not hang with it.
inline constexpr std::chrono::milliseconds kHandoverTimeout{5000};

// The names of the instance objects, made from an identifier.
struct InstanceNames {
  std::string mutex;
  std::string window_class;
  std::string window_title;
  friend bool operator==(const InstanceNames&, const InstanceNames&) = default;
};
InstanceNames instance_names(std::string_view identifier);
// This build's: those of the program's identifier in the program.
InstanceNames own_instance_names();

struct Handover {
  std::string cwd;
  std::vector<std::string> args;
  friend bool operator==(const Handover&, const Handover&) = default;
};

// The message bytes, terminating NUL included.
std::string encode_handover(std::string_view cwd, const std::vector<std::string>& args);

// Reads untrusted hand-over bytes: up to the first NUL (or the end, when a sender left it out),
// invalid UTF-8 replaced, split at the first "|" into the directory and then at every "|".
// Nothing for data over the size cap.
std::optional<Handover> decode_handover(std::string_view data);

enum class InstanceRole {
  First,       // this process owns the single-instance objects
  Ordinary,    // another instance holds the mutex but has no window: run without the role
  HandedOver,  // the running instance took this start's arguments; end with status 0
};

// What creating the named mutex says about another instance.
enum class MutexCreation {
  Created,       // nobody held it
  Exists,        // another instance created it
  AccessDenied,  // it exists, and its creator's security keeps this start out: an instance that
                 // runs elevated (started as administrator, or by an elevated installer)
  Failed,        // anything else
};

enum class ClaimStep {
  TakeRole,           // become the first instance
  LookForRunningOne,  // hand over to its window if there is one, else run as an ordinary instance
  Fail,
};

ClaimStep claim_step(MutexCreation creation);

// Runs on the main thread for every hand-over the running instance receives.
using HandoverHandler = std::function<void(Handover)>;

// Hands hand-overs to the program strictly one at a time and in arrival order. Handling one may
// pump sent messages (a shell call, a SendMessage), which can deliver the next WM_COPYDATA while
// the first is still running: that one only joins the queue, and the outermost caller runs it
// when the current one is done. Until open(), everything waits (the listeners do not exist yet).
// Main thread only.
class HandoverQueue {
 public:
  explicit HandoverQueue(HandoverHandler deliver) : deliver_(std::move(deliver)) {}
  HandoverQueue(const HandoverQueue&) = delete;
  HandoverQueue& operator=(const HandoverQueue&) = delete;

  // Queues `handover`; runs the queue when it is open and no caller further up the stack runs it.
  void push(Handover handover);

  // Runs everything queued (also what arrives meanwhile), then lets later hand-overs run at once.
  void open();

  bool is_open() const { return open_; }

 private:
  void drain();

  HandoverHandler deliver_;
  std::deque<Handover> pending_;
  bool open_ = false;
  bool draining_ = false;
};

// For the bindings: a hand-over the running instance did not take is logged as an error and fails
// the start, which would otherwise end as if it had been taken.
Result<InstanceRole, std::string> handover_not_taken(const std::string& reason);

// Claims the role or hands `args` (program path first) to the running instance, waiting until it
// has processed them. Fails when the first instance's objects cannot be created, and when the
// running instance does not take the hand-over within kHandoverTimeout (logged as an error).
Result<InstanceRole, std::string> claim_single_instance(EventLoop& loop, const std::vector<std::string>& args,
                                                        HandoverHandler handler);

}  // namespace korvel
