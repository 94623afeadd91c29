/*
 * Checks that the store from PlatformStore refuses both operations with the same sentinel, and
 * that the error sentinels differ from one another.
 */
#include "biometric/biometric.h"

#include <gtest/gtest.h>

namespace quillfort::biometric {
namespace {

TEST(PlatformStore, ReportsUnavailableForEveryCall) {
  auto s = PlatformStore();
  EXPECT_FALSE(s->Available());
  auto sealed = s->Seal(std::string(32, 'k'));
  ASSERT_FALSE(sealed.ok());
  EXPECT_TRUE(sealed.status().Is(ErrUnavailable));
  // The text is compared in full, so rewording the sentinel in the header means changing it here
  // too.
  EXPECT_EQ(sealed.status().message(), "biometric unlock is not available here");
  auto opened = s->Open("sealed bytes");
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.status().Is(ErrUnavailable));
}

TEST(Errors, AreDistinctWithTheirTexts) {
  EXPECT_FALSE(ErrCancelled.Is(ErrUnavailable));
  EXPECT_FALSE(ErrInvalidated.Is(ErrCancelled));
  EXPECT_EQ(ErrCancelled.message(), "cancelled");
  EXPECT_EQ(ErrInvalidated.message(),
            "the saved unlock key no longer works (the fingerprints or Windows Hello changed); "
            "unlock with the master password and turn it on again");
}

}  // namespace
}  // namespace quillfort::biometric
