#include "lib/single_instance.hpp"

#include "common/text.hpp"
#include "config/app_context.hpp"
#include "log/log.hpp"

namespace korvel {

InstanceNames instance_names(std::string_view identifier) {
  const std::string base(identifier);
  return {base + "-sim", base + "-sic", base + "-siw"};
}

InstanceNames own_instance_names() { return instance_names(state_identifier()); }

std::string encode_handover(std::string_view cwd, const std::vector<std::string>& args) {
  std::string data(cwd);
  for (const auto& arg : args) {
    data += '|';
    data += arg;
  }
  data += '\0';
  return data;
}

std::optional<Handover> decode_handover(std::string_view data) {
  if (data.size() > kMaxHandoverBytes) return std::nullopt;
  if (auto nul = data.find('\0'); nul != std::string_view::npos) data = data.substr(0, nul);
  std::string text = utf8_sanitize(data);

  Handover handover;
  std::size_t bar = text.find('|');
  handover.cwd = text.substr(0, bar);
  if (bar == std::string::npos) return handover;
  for (std::size_t start = bar + 1;;) {
    std::size_t next = text.find('|', start);
    handover.args.push_back(text.substr(start, next - start));
    if (next == std::string::npos) break;
    start = next + 1;
  }
  return handover;
}

ClaimStep claim_step(MutexCreation creation) {
  switch (creation) {
    case MutexCreation::Created:
      return ClaimStep::TakeRole;
    // A mutex this start may not open is still proof that an instance runs: ending the start with
    // an error would lock every ordinary start out while an elevated one runs.
    case MutexCreation::Exists:
    case MutexCreation::AccessDenied:
      return ClaimStep::LookForRunningOne;
    case MutexCreation::Failed:
      break;
  }
  return ClaimStep::Fail;
}

Result<InstanceRole, std::string> handover_not_taken(const std::string& reason) {
  log::error(log::kRootTarget, "The running instance did not take the hand-over: {}", reason);
  return fail("the running instance did not take the hand-over: " + reason);
}

void HandoverQueue::push(Handover handover) {
  pending_.push_back(std::move(handover));
  if (open_) drain();
}

void HandoverQueue::open() {
  drain();
  // Only now: a hand-over that came in during the first drain was queued behind older ones.
  open_ = true;
}

void HandoverQueue::drain() {
  if (draining_) return;
  draining_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{draining_};
  while (!pending_.empty()) {
    Handover handover = std::move(pending_.front());
    pending_.pop_front();
    deliver_(std::move(handover));
  }
}

}  // namespace korvel
