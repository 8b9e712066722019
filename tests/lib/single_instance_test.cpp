#include "lib/single_instance.hpp"

#include "config/product.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel {
namespace {

// The program's own instance objects, named without touching the system; the test build's are
// apart from them, so its tests leave a running copy of the program alone.
TEST(SingleInstanceNames, TheProgramsOwnAndTheTestBuildsApart) {
  EXPECT_EQ(instance_names(kIdentifier),
            (InstanceNames{"com.korvel.companion-sim", "com.korvel.companion-sic", "com.korvel.companion-siw"}));
  EXPECT_NE(own_instance_names().mutex, instance_names(kIdentifier).mutex);
  EXPECT_NE(own_instance_names().window_class, instance_names(kIdentifier).window_class);
}

TEST(SingleInstanceHandover, EncodesDirectoryAndArgumentsWithCountedNul) {
  std::string data = encode_handover("C:\\Users\\ana", {"C:\\app.exe", "korvel-companion://auth?token=t"});
  EXPECT_EQ(data, std::string("C:\\Users\\ana|C:\\app.exe|korvel-companion://auth?token=t") + '\0');
  EXPECT_EQ(data.back(), '\0');
}

struct DecodeCase {
  const char* name;
  std::string data;
  std::optional<Handover> expected;
};

class SingleInstanceDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(SingleInstanceDecode, ReadsUntrustedBytes) { EXPECT_EQ(decode_handover(GetParam().data), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, SingleInstanceDecode,
    ::testing::Values(
        DecodeCase{"RoundTrip", encode_handover("/home/a", {"/bin/app", "x"}), Handover{"/home/a", {"/bin/app", "x"}}},
        DecodeCase{"NulMissing", "/d|/bin/app|x", Handover{"/d", {"/bin/app", "x"}}},
        DecodeCase{"StopsAtFirstNul", std::string("/d|a\0|b", 7), Handover{"/d", {"a"}}},
        DecodeCase{"BarSplitsAnArgument", "/d|app|a|b\0", Handover{"/d", {"app", "a", "b"}}},
        DecodeCase{"EmptyDirectory", "|app\0", Handover{"", {"app"}}},
        DecodeCase{"DirectoryOnly", "/d\0", Handover{"/d", {}}},
        DecodeCase{"Empty", "", Handover{"", {}}},
        DecodeCase{"InvalidUtf8Replaced", "/d|a\xFF" "b\0", Handover{"/d", {"a\xEF\xBF\xBD" "b"}}},
        DecodeCase{"OverCap", std::string(kMaxHandoverBytes + 1, 'a'), std::nullopt},
        DecodeCase{"AtCap", std::string(kMaxHandoverBytes, 'a'), Handover{std::string(kMaxHandoverBytes, 'a'), {}}}),
    [](const auto& info) { return info.param.name; });

// A mutex that exists but may not be opened (an elevated instance made it) is another instance all
// the same: the start looks for its window instead of failing.
TEST(SingleInstanceClaim, EveryMutexOutcomeGivesItsStep) {
  const std::pair<MutexCreation, ClaimStep> cases[] = {
      {MutexCreation::Created, ClaimStep::TakeRole},
      {MutexCreation::Exists, ClaimStep::LookForRunningOne},
      {MutexCreation::AccessDenied, ClaimStep::LookForRunningOne},
      {MutexCreation::Failed, ClaimStep::Fail},
  };
  for (const auto& [creation, step] : cases) {
    EXPECT_EQ(claim_step(creation), step) << static_cast<int>(creation);
  }
}

// A queue whose deliveries are recorded as "<cwd" when they begin and ">cwd" when they end, so a
// delivery nested inside another shows as a "<" between another's "<" and ">". A delivery may run
// an action (a stand-in for a call that pumps sent messages and so lets more hand-overs in).
class HandoverQueueTest : public ::testing::Test {
 protected:
  HandoverQueue queue_{[this](Handover handover) {
    trace_.push_back("<" + handover.cwd);
    if (auto it = during_.find(handover.cwd); it != during_.end()) it->second();
    trace_.push_back(">" + handover.cwd);
  }};
  std::vector<std::string> trace_;
  std::map<std::string, std::function<void()>> during_;

  static Handover named(std::string name) { return Handover{std::move(name), {"app"}}; }
};

TEST_F(HandoverQueueTest, ClosedQueueKeepsEverythingUntilOpenThenRunsItInOrder) {
  queue_.push(named("a"));
  queue_.push(named("b"));
  EXPECT_TRUE(trace_.empty());
  EXPECT_FALSE(queue_.is_open());
  queue_.open();
  EXPECT_TRUE(queue_.is_open());
  EXPECT_EQ(trace_, (std::vector<std::string>{"<a", ">a", "<b", ">b"}));

  queue_.push(named("c"));
  EXPECT_EQ(trace_.back(), ">c") << "an open queue runs a hand-over at once";
}

TEST_F(HandoverQueueTest, HandoverArrivingDuringTheFirstDrainWaitsBehindTheOlderOnes) {
  during_["a"] = [this] { queue_.push(named("late")); };
  queue_.push(named("a"));
  queue_.push(named("b"));
  queue_.open();
  EXPECT_EQ(trace_, (std::vector<std::string>{"<a", ">a", "<b", ">b", "<late", ">late"}));
}

TEST_F(HandoverQueueTest, HandoverArrivingDuringAnotherRunsAfterItNotInsideIt) {
  queue_.open();
  during_["a"] = [this] {
    queue_.push(named("b"));
    queue_.push(named("c"));
  };
  during_["b"] = [this] { queue_.push(named("d")); };
  queue_.push(named("a"));
  EXPECT_EQ(trace_, (std::vector<std::string>{"<a", ">a", "<b", ">b", "<c", ">c", "<d", ">d"}));
}

TEST_F(HandoverQueueTest, ThrowingDeliveryLeavesTheQueueUsable) {
  queue_.open();
  during_["bad"] = [] { throw std::runtime_error("boom"); };
  EXPECT_THROW(queue_.push(named("bad")), std::runtime_error);
  queue_.push(named("next"));
  EXPECT_EQ(trace_, (std::vector<std::string>{"<bad", "<next", ">next"}));
}

}  // namespace
}  // namespace korvel
