// The pause that the loops share after an accept fails for lack of
// descriptors or memory.

#include <gtest/gtest.h>

#include <vector>

#include "http/AcceptPause.h"

namespace vorn::http {
namespace {

using std::chrono::milliseconds;

TEST(AcceptPauseTest, LoopsShareOnePauseThatDoublesUpToASecond) {
  // Each event: at `at` ms a loop's accept fails (or, with `succeeded`, an
  // accept succeeds); the loop is to wait `wait` ms, and only a failure that
  // begins a new pause is reported.
  struct Event {
    int at;
    bool succeeded;
    int wait;
    bool begun;
  };
  const std::vector<Event> events = {
      {0, false, 5, true},        // the first failure: 5 ms
      {0, false, 5, false},       // the other loop, at the same moment: the same pause
      {3, false, 2, false},       // later within it: what is left of it
      {5, false, 10, true},       // after it: twice as long
      {5, false, 10, false},      //
      {15, false, 20, true},      //
      {35, false, 40, true},      //
      {75, false, 80, true},      //
      {155, false, 160, true},    //
      {315, false, 320, true},    //
      {635, false, 640, true},    //
      {1275, false, 1000, true},  // at most a second
      {2275, false, 1000, true},  //
      {2276, false, 999, false},  //
      {3000, true, 0, false},     // an accept succeeds: the next pause is short again
      {3001, false, 5, true},     //
  };
  AcceptPause pause;
  const AcceptPause::Clock::time_point start{};
  for (const Event& e : events) {
    SCOPED_TRACE(e.at);
    if (e.succeeded) {
      pause.Succeeded();
      continue;
    }
    AcceptPause::Step step = pause.Failed(start + milliseconds(e.at));
    EXPECT_EQ(step.wait, milliseconds(e.wait));
    EXPECT_EQ(step.begun, e.begun);
  }
}

TEST(AcceptPauseTest, WhatIsLeftIsRoundedUp) {
  // A retry a moment before the pause ends would only fail into a new one.
  AcceptPause pause;
  const AcceptPause::Clock::time_point start{};
  pause.Failed(start);
  AcceptPause::Step step = pause.Failed(start + std::chrono::microseconds(4500));
  EXPECT_EQ(step.wait, milliseconds(1));
  EXPECT_FALSE(step.begun);
}

}  // namespace
}  // namespace vorn::http
