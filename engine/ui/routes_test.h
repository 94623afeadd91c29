// Console routes driven in-process: one request through a handler, and the JSON of its answer.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/json.h"
#include "ui/server.h"

namespace vexil::ui {

inline Recorder Serve(const Handler& h, const std::string& method, const std::string& target,
                      const std::string& body = "", const std::map<std::string, std::string>& headers = {}) {
  Request r = Request::Make(method, target, body);
  for (const auto& [k, v] : headers) r.Headers[k] = v;
  Recorder w;
  h(r, w);
  return w;
}

// The answer's body as JSON; a body that does not parse fails the test and reads as null.
inline base::Json BodyJson(const Recorder& w) {
  auto j = base::ParseJson(w.Body);
  EXPECT_TRUE(j.ok()) << w.Body;
  return j.ok() ? *j : base::Json();
}

}  // namespace vexil::ui
