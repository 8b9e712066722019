#include "runtime/select.hpp"

#include "runtime/fair_start.hpp"
#include "runtime/ready_source.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace korvel::rt {

bool Ready::ready_now() const { return source_->poll(); }

namespace {

using detail::Armed;
using detail::ErasedHandler;
using detail::ReadySource;

// One select in flight. The arming, each branch's wake and the select's own cancellation may run
// on different threads; whichever calls `finish` first decides, and every later call is ignored.
// The frame that waits may resume, and end, on another thread while `start` still runs.
class SelectCore : public std::enable_shared_from_this<SelectCore> {
 public:
  SelectCore(std::vector<std::shared_ptr<ReadySource>> sources, std::vector<std::size_t> order)
      : sources_(std::move(sources)), order_(std::move(order)) {}

  // Registers with every branch in the rotation's order until one is ready now or the select has
  // ended meanwhile. `completion` must be in place first: any wake may complete the select at once.
  void start(ErasedHandler completion, asio::any_io_executor executor) {
    // Held for the whole arming: once the completion is in place, a wake on another thread may end
    // the select and its frame, and with them every other hold on this core.
    const std::shared_ptr<SelectCore> self = shared_from_this();
    {
      std::lock_guard lock(mutex_);
      completion_ = std::move(completion);
    }
    for (const std::size_t index : order_) {
      if (ended()) return;
      ErasedHandler wake(asio::bind_executor(executor, Wake(self, index)));
      std::unique_ptr<Armed> armed;
      try {
        armed = sources_[index]->arm(executor, wake);
      } catch (...) {
        // Nothing is left waiting behind a failed registration: the select ends with the failure.
        finish(std::nullopt, std::current_exception());
        return;
      }
      if (!armed) {
        finish(index, nullptr);
        return;
      }
      {
        std::lock_guard lock(mutex_);
        if (!done_) {
          armed_.push_back(std::move(armed));
          continue;
        }
      }
      armed->disarm();
      return;
    }
  }

  // The winner, or the exception the select ended with. Read once the completion has run.
  std::size_t result() const {
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
    return *winner_;
  }

  void cancel() { finish(std::nullopt, nullptr); }

 private:
  // Given at most once. Dropped without having been given while the select waits, it means its
  // branch can never wake anyone: the clock or the io_context behind it is gone.
  class Wake {
   public:
    Wake(std::shared_ptr<SelectCore> core, std::size_t index) : core_(std::move(core)), index_(index) {}
    Wake(Wake&&) noexcept = default;
    Wake& operator=(Wake&&) = delete;
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    ~Wake() {
      if (core_) core_->abandon();
    }

    void operator()(std::error_code ec) {
      const auto core = std::move(core_);
      if (!ec) core->finish(index_, nullptr);
    }

   private:
    std::shared_ptr<SelectCore> core_;
    std::size_t index_;
  };

  bool ended() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

  // `winner` absent and no `error`: cancelled.
  void finish(std::optional<std::size_t> winner, std::exception_ptr error) {
    ErasedHandler completion;
    std::vector<std::unique_ptr<Armed>> armed;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      winner_ = winner;
      error_ = std::move(error);
      completion = std::move(completion_);
      armed = std::move(armed_);
    }
    // Outside this lock: each withdrawal takes its primitive's lock.
    for (auto& a : armed) a->disarm();
    const bool cancelled = !winner && !error_;
    completion.post(cancelled ? std::error_code(asio::error::operation_aborted) : std::error_code());
  }

  // A select one of whose branches is gone ends the way a sleep on a clock that is gone ends: its
  // completion is dropped, never run, and so its coroutine is destroyed, locals and all. Waiting on
  // for the other branches would keep the frame alive through the core that it holds.
  void abandon() {
    ErasedHandler completion;
    std::vector<std::unique_ptr<Armed>> armed;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      completion = std::move(completion_);
      armed = std::move(armed_);
    }
    for (auto& a : armed) a->disarm();
  }

  const std::vector<std::shared_ptr<ReadySource>> sources_;
  const std::vector<std::size_t> order_;
  mutable std::mutex mutex_;
  bool done_ = false;
  std::optional<std::size_t> winner_;
  std::exception_ptr error_;
  ErasedHandler completion_;
  std::vector<std::unique_ptr<Armed>> armed_;
};

struct SelectCancellation {
  std::shared_ptr<SelectCore> core;
  void operator()(asio::cancellation_type_t type) const {
    if (type != asio::cancellation_type::none) core->cancel();
  }
};

}  // namespace

asio::awaitable<std::size_t> select(std::vector<Ready> branches) {
  if (branches.empty()) throw std::invalid_argument("a select needs at least one branch");
  const std::size_t n = branches.size();
  const std::size_t start = fair_first_wait(n);
  std::vector<std::size_t> order;
  order.reserve(n);
  for (std::size_t k = 0; k < n; ++k) order.push_back((start + k) % n);

  for (const std::size_t index : order) {
    if (branches[index].ready_now()) co_return index;
  }

  // The core keeps its own handles on the sources: once a wake can complete the select, this
  // frame may resume, and end, on another thread while the arming still runs.
  std::vector<std::shared_ptr<ReadySource>> sources;
  sources.reserve(n);
  for (const Ready& r : branches) sources.push_back(detail::ReadyAccess::source(r));
  auto core = std::make_shared<SelectCore>(std::move(sources), std::move(order));
  const asio::any_io_executor executor = co_await asio::this_coro::executor;

  // Everything it needs comes as arguments: the initiation itself lives in a frame that the
  // completion may destroy while `start` still runs.
  auto arm = [](auto handler, std::shared_ptr<SelectCore> core, asio::any_io_executor executor) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<SelectCancellation>(SelectCancellation{core});
    core->start(ErasedHandler(std::move(handler)), std::move(executor));
  };
  // Built as a named value: g++ 12 destroys a temporary passed inside a co_await expression twice.
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      std::move(arm), asio::use_awaitable, core, executor);
  co_await std::move(wait);
  co_return core->result();
}

}  // namespace korvel::rt
