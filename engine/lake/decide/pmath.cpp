/*
 * Computes e^x and the natural logarithm with plain double arithmetic and direct edits of the
 * IEEE-754 bit pattern. Both functions first settle special inputs from the high 32 bits, then
 * reduce the argument to a small range around 0 or 1, evaluate a polynomial there, and put the
 * power of two k back. pexp restores k by adding it to the exponent field, plog by adding k times
 * ln 2. The order of the floating-point operations is part of the result: regrouping a sum can
 * change the last bit.
 */
#include "decide/pmath.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace vexil::decide {

namespace {

uint32_t hi(double x) {
  uint64_t b;
  std::memcpy(&b, &x, 8);
  return static_cast<uint32_t>(b >> 32);
}
uint32_t lo(double x) {
  uint64_t b;
  std::memcpy(&b, &x, 8);
  return static_cast<uint32_t>(b);
}
// Replaces sign, exponent and the top 20 fraction bits of x and keeps its low 32 bits.
double withHi(double x, uint32_t h) {
  uint64_t b;
  std::memcpy(&b, &x, 8);
  b = (static_cast<uint64_t>(h) << 32) | (b & 0xffffffffULL);
  std::memcpy(&x, &b, 8);
  return x;
}

constexpr double kOne = 1.0;
constexpr double kHalF[2] = {0.5, -0.5};
constexpr double kHuge = 1.0e+300;
constexpr double kTwom1000 = 9.33263618503218878990e-302;
constexpr double kOThreshold = 7.09782712893383973096e+02;
constexpr double kUThreshold = -7.45133219101941108420e+02;
// ln 2 is split into a short leading part, whose product with k is exact, and a small remainder.
// The index is the sign bit of x.
constexpr double kLn2HI[2] = {6.93147180369123816490e-01, -6.93147180369123816490e-01};
constexpr double kLn2LO[2] = {1.90821492927058770002e-10, -1.90821492927058770002e-10};
constexpr double kInvLn2 = 1.44269504088896338700e+00;
constexpr double kP1 = 1.66666666666666019037e-01;
constexpr double kP2 = -2.77777777770155933842e-03;
constexpr double kP3 = 6.61375632143793436117e-05;
constexpr double kP4 = -1.65339022054652515390e-06;
constexpr double kP5 = 4.13813679705723846039e-08;

constexpr double kLn2Hi = 6.93147180369123816490e-01;
constexpr double kLn2Lo = 1.90821492927058770002e-10;
constexpr double kTwo54 = 1.80143985094819840000e+16;
constexpr double kLg1 = 6.666666666666735130e-01;
constexpr double kLg2 = 3.999999999940941908e-01;
constexpr double kLg3 = 2.857142874366239149e-01;
constexpr double kLg4 = 2.222219843214978396e-01;
constexpr double kLg5 = 1.818357216161805012e-01;
constexpr double kLg6 = 1.531383769920937332e-01;
constexpr double kLg7 = 1.479819860511658591e-01;

}  // namespace

double pexp(double x) {
  double hiPart = 0, loPart = 0;
  int k = 0;
  uint32_t hx = hi(x);
  const int xsb = static_cast<int>((hx >> 31) & 1);
  hx &= 0x7fffffff;
  if (hx >= 0x40862E42) {
    if (hx >= 0x7ff00000) {
      if (((hx & 0xfffff) | lo(x)) != 0) return x + x;  // NaN
      return xsb == 0 ? x : 0.0;                      // exp(+-inf) = {inf, 0}
    }
    // Only large magnitudes get here, so ordinary arguments skip these two comparisons.
    if (x > kOThreshold) return std::numeric_limits<double>::infinity();
    if (x < kUThreshold) return 0.0;
  }
  if (hx > 0x3fd62e42) {  // |x| > 0.5 ln2
    if (hx < 0x3FF0A2B2) {  // and |x| < 1.5 ln2
      hiPart = x - kLn2HI[xsb];
      loPart = kLn2LO[xsb];
      // k is 1 for positive x and -1 for negative x. For x = 1, r is 1 - 0.6931 = 0.3069, e^r is
      // 1.3591, and doubling it gives 2.7183.
      k = 1 - xsb - xsb;
    } else {
      // The signed half makes the truncating cast round to nearest: x = 10 gives 14.93, so k = 14
      // and r is about 0.296.
      k = static_cast<int>(kInvLn2 * x + kHalF[xsb]);
      const double t = k;
      hiPart = x - t * kLn2HI[0];  // t*ln2HI is exact here
      loPart = t * kLn2LO[0];
    }
    x = hiPart - loPart;
  } else if (hx < 0x3e300000) {  // |x| < 2^-28
    if (kHuge + x > kOne) return kOne + x;
  } else {
    k = 0;
  }
  const double t = x * x;
  const double c = x - t * (kP1 + t * (kP2 + t * (kP3 + t * (kP4 + t * kP5))));
  if (k == 0) return kOne - ((x * c) / (c - 2.0) - x);
  double y = kOne - ((loPart - (x * c) / (2.0 - c)) - hiPart);
  // Adding k to the exponent field multiplies by 2^k; a negative k works through unsigned
  // wraparound. Below -1021 the field could run out, so the code scales by 2^(k+1000) first and
  // lets the final multiplication by 2^-1000 form the subnormal.
  if (k >= -1021) return withHi(y, hi(y) + (static_cast<uint32_t>(k) << 20));
  y = withHi(y, hi(y) + (static_cast<uint32_t>(k + 1000) << 20));
  return y * kTwom1000;
}

double plog(double x) {
  int32_t hx = static_cast<int32_t>(hi(x));
  const uint32_t lx = lo(x);
  int k = 0;
  // The comparison is signed, so zeros and negative numbers enter here as well as positive
  // subnormals.
  if (hx < 0x00100000) {  // x < 2^-1022
    if (((hx & 0x7fffffff) | static_cast<int32_t>(lx)) == 0) return -std::numeric_limits<double>::infinity();
    if (hx < 0) return std::numeric_limits<double>::quiet_NaN();
    k -= 54;
    x *= kTwo54;  // subnormal: scale up
    hx = static_cast<int32_t>(hi(x));
  }
  if (hx >= 0x7ff00000) return x + x;
  k += (hx >> 20) - 1023;
  hx &= 0x000fffff;
  // Carries into bit 20 when the fraction is above roughly sqrt(2), and x is then halved and k
  // raised. For x = 3 the significand 1.5 becomes 0.75 and k goes from 1 to 2, as ln 3 = 2 ln 2 +
  // ln 0.75.
  int32_t i = (hx + 0x95f64) & 0x100000;
  x = withHi(x, static_cast<uint32_t>(hx | (i ^ 0x3ff00000)));  // normalise x or x/2
  k += (i >> 20);
  const double f = x - 1.0;
  double dk;
  if ((0x000fffff & (2 + hx)) < 3) {  // |f| < 2^-20
    if (f == 0.0) {
      if (k == 0) return 0.0;
      dk = static_cast<double>(k);
      return dk * kLn2Hi + dk * kLn2Lo;
    }
    const double R = f * f * (0.5 - 0.33333333333333333 * f);
    if (k == 0) return f - R;
    dk = static_cast<double>(k);
    return dk * kLn2Hi - ((R - dk * kLn2Lo) - f);
  }
  const double s = f / (2.0 + f);
  dk = static_cast<double>(k);
  const double z = s * s;
  i = hx - 0x6147a;
  const double w = z * z;
  const int32_t j = 0x6b851 - hx;
  const double t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
  const double t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
  // The OR is positive only if neither difference is negative, which means a significand between
  // about 1.38 and 1.42. That range takes the form that subtracts f*f/2 separately.
  i |= j;
  const double R = t2 + t1;
  if (i > 0) {
    const double hfsq = 0.5 * f * f;
    if (k == 0) return f - (hfsq - s * (hfsq + R));
    return dk * kLn2Hi - ((hfsq - (s * (hfsq + R) + dk * kLn2Lo)) - f);
  }
  if (k == 0) return f - s * (f - R);
  return dk * kLn2Hi - ((s * (f - R) - dk * kLn2Lo) - f);
}

}  // namespace vexil::decide
