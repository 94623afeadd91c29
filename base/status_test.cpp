/*
 * Checks that errors compare by identity, that text and typed details survive wrapping, and that
 * Result and its macros pass errors on. ErrThing and ErrSameText share their text, so the wrapping
 * test can tell a match by address from a match by text. Half and Quarter give the Result test two
 * steps, of which either can fail.
 */
#include "base/status.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Status& ErrThing = Sentinel("thing not found");
const Status& ErrSameText = Sentinel("thing not found");

struct CodeDetail : ErrorDetail {
  explicit CodeDetail(int c) : code(c) {}
  int code;
};

TEST(Status, OkAndErrorText) {
  EXPECT_TRUE(Status().ok());
  EXPECT_EQ(Status().message(), "");
  Status e = Error("bad thing");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.message(), "bad thing");
  EXPECT_EQ(Errorf("bad {} {}", 1, "x").message(), "bad 1 x");
}

TEST(Status, WrappingBuildsContextChainAndKeepsIdentity) {
  Status w = Wrap(Wrap(ErrThing, "open blob"), "fetch");
  EXPECT_EQ(w.message(), "fetch: open blob: thing not found");
  EXPECT_EQ(w.own_message(), "fetch");
  EXPECT_TRUE(w.Is(ErrThing));
  EXPECT_FALSE(w.Is(ErrSameText));  // same text, other identity
  EXPECT_FALSE(Error("thing not found").Is(ErrThing));
  EXPECT_TRUE(Wrap(Status(), "ctx").ok());

  Status as = WrapAs(ErrThing, "the blob 1234 is gone: thing not found");
  EXPECT_EQ(as.message(), "the blob 1234 is gone: thing not found");
  EXPECT_TRUE(as.Is(ErrThing));
  EXPECT_EQ(Wrapf(ErrThing, "peer {}", 7).message(), "peer 7: thing not found");
}

TEST(Status, TypedDetailFoundThroughChain) {
  Status e = Status::WithDetail("http 404", std::make_shared<CodeDetail>(404));
  Status w = Wrap(e, "get");
  // Asserted rather than expected, because the next line dereferences the pointer.
  ASSERT_NE(w.As<CodeDetail>(), nullptr);
  EXPECT_EQ(w.As<CodeDetail>()->code, 404);
  EXPECT_EQ(ErrThing.As<CodeDetail>(), nullptr);
}

Result<int> Half(int v) {
  if (v % 2) return Errorf("{} is odd", v);
  return v / 2;
}

// 8 becomes 4 and then 2. 6 becomes 3, and the second Half fails with "3 is odd", which the macro
// returns unchanged.
Result<int> Quarter(int v) {
  ASSIGN_OR_RETURN(int h, Half(v));
  ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(Result, ValueOrErrorAndMacros) {
  EXPECT_EQ(*Quarter(8), 2);
  Result<int> r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "3 is odd");
  Result<std::string> s = std::string("x");
  EXPECT_EQ(s->size(), 1u);
  // The constructor replaces the ok status with an error, so status() agrees with ok().
  Result<int> bad = Status();  // an ok status is not a value
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace base
