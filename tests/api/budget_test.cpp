// The answer budget without sockets: scripted claims, and the order in which they are let in.
#include "internal/api/budget.hpp"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>

namespace tarnwell::api {
namespace {

class TestClaim final : public AnswerBudget::Claim {
 public:
  int id = 0;
  std::string* log = nullptr;

 private:
  void Granted() override { *log += std::to_string(id) + "! "; }
};

// Runs a script of steps over a budget of `bytes` and returns what happened, one word a step:
//   eN     the next document is expected to take N bytes
//   aI     claim I asks for room and waits for it: "I" admitted at once, "I?" queued
//   tI     claim I asks for room without waiting (answers are still to go out before it):
//          "I" admitted, "I-" not
//   hI N   claim I's document was built at N bytes
//   rI     claim I's answer was sent: "rI", or "rI-" when it held nothing
//   wI     claim I is given up
// A queued claim let in adds "I!". Ends with "held=N".
std::string run(size_t bytes, const std::string& script) {
  size_t expected = 0;
  AnswerBudget budget(bytes, [&expected] { return expected; });
  std::string log;
  std::array<TestClaim, 8> claims;
  for (size_t i = 0; i < claims.size(); ++i) {
    claims[i].id = static_cast<int>(i);
    claims[i].log = &log;
  }
  std::istringstream in(script);
  std::string word;
  while (in >> word) {
    const char op = word[0];
    const size_t n = std::stoul(word.substr(1));
    if (op == 'e') {
      expected = n;
      continue;
    }
    TestClaim& c = claims.at(n);
    if (op == 'a' || op == 't') {
      const bool admitted = budget.Admit(c);
      if (!admitted && op == 'a') budget.Queue(c);
      log += word.substr(1) + (admitted ? " " : op == 'a' ? "? " : "- ");
    } else if (op == 'h') {
      size_t size = 0;
      in >> size;
      budget.Hold(c, size);
    } else if (op == 'r') {
      const size_t at = log.size();  // before the grants the release makes
      log.insert(at, budget.Release(c) ? word + " " : word + "- ");
    } else if (op == 'w') {
      budget.Withdraw(c);
    } else {
      ADD_FAILURE() << "bad step " << word;
    }
  }
  return log + "held=" + std::to_string(budget.Held());
}

TEST(AnswerBudget, Scripts) {
  struct Case {
    const char* label;
    size_t bytes;
    const char* script;
    const char* want;
  };
  const Case cases[] = {
      {"claims within the budget are admitted at once, the next one waits", 300, "e100 a0 a1 a2 a3",
       "0 1 2 3? held=300"},
      {"waiters are let in in arrival order as holds are released", 100, "e100 a0 a1 a2 r0 r1",
       "0 1? 2? r0 1! r1 2! held=100"},
      {"a release can free room for several", 300, "e300 a0 e100 a1 a2 a3 r0",
       "0 1? 2? 3? r0 1! 2! 3! held=300"},
      {"each waiter is let in at the size expected when it is let in", 300,
       "e300 a0 e100 a1 a2 a3 e150 r0", "0 1? 2? 3? r0 1! 2! held=300"},
      {"one document larger than the whole budget is built, alone", 100, "e500 a0 a1 r0 a2",
       "0 1? r0 1! 2? held=500"},
      {"a later, smaller claim never overtakes a waiting one", 100, "e60 a0 e50 a1 e10 a2 r0",
       "0 1? 2? r0 1! 2! held=20"},
      {"a document smaller than expected lets waiters in at once", 100, "e100 a0 a1 e60 h0 30",
       "0 1? 1! held=90"},
      {"a document larger than expected holds its real size", 100, "e10 a0 h0 500 a1 r0",
       "0 1? r0 1! held=10"},
      {"an answer with nothing left to hold frees its room when built", 100, "e100 a0 a1 h0 0 r0",
       "0 1? 1! r0- held=100"},
      {"a claim given up is passed over", 100, "e100 a0 a1 a2 w1 r0", "0 1? 2? r0 2! held=100"},
      {"giving up a claim already let in takes nothing back; its release does", 100,
       "e100 a0 a1 r0 w1 r1", "0 1? r0 1! r1 held=0"},
      {"a claim holding room is admitted again without more", 100, "e100 a0 a0", "0 0 held=100"},
      {"a document expected empty still claims a byte", 1, "e0 a0 a1 r0", "0 1? r0 1! held=1"},
      {"a release with nothing held changes nothing", 100, "e50 r0 a0 r0 r0",
       "r0- 0 r0 r0- held=0"},
      {"asking without waiting takes no place: a later waiter goes first", 100,
       "e100 a0 t1 a2 r0 t1", "0 1- 2? r0 2! 1- held=100"},
      {"asking again while waiting keeps the one place", 100, "e100 a0 a1 t1 a1 a2 r0 r1",
       "0 1? 1- 1? 2? r0 1! r1 2! held=100"},
      {"asking without waiting is admitted like any claim when nobody waits", 100, "e40 a0 t1 t2",
       "0 1 2- held=80"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.bytes, c.script), c.want) << c.label;
}

}  // namespace
}  // namespace tarnwell::api
