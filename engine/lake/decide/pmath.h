// Portable exp and log: ports of fdlibm's routines, so heads compute the same bits on every
// platform and in every build (the platform's maths library differs in the last bit).
#pragma once

namespace vexil::decide {

double pexp(double x);
double plog(double x);

}  // namespace vexil::decide
