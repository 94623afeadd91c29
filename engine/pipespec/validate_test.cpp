/*
 * Pins down the pipeline validator and its helper parsers through tables of inputs and expected
 * results. The validator tests build a definition as JSON text, turn it into a Spec and compare
 * the reported problems word for word and in order, so rewording a message or reordering the
 * checks shows up here. The remaining tests skip that path: they hand small Node or Spec values
 * straight to the route, attribute and lane helpers, or plain strings to the glob and duration
 * parsers. Failures inside the tables carry the case's label or input text.
 */
#include "pipespec/validate.h"

#include <gtest/gtest.h>

#include "pipespec/glob.h"
#include "pipespec/lanes.h"

namespace vexil::pipespec {
namespace {

// Uses EXPECT rather than ASSERT because the fatal GoogleTest macros only compile in functions
// returning void.
Spec parseChecked(const std::string& text) {
  auto j = base::ParseJson(text);
  EXPECT_TRUE(j.ok()) << text;
  auto s = SpecFromJson(*j);
  EXPECT_TRUE(s.ok()) << s.status().message();
  // A definition that does not convert yields an empty Spec; the test is already marked failed by
  // then and can still run on to its other cases.
  return s.ok() ? *s : Spec{};
}

// A minimal valid spec with the given extra nodes and links spliced in.
std::string spec(const std::string& nodes, const std::string& links, const std::string& extra = "") {
  // The pieces are pasted in as raw text, so the caller supplies the commas: nodes must start with
  // one because it follows t, extra must end with one because "nodes" comes next, and links needs
  // neither. The ids s and t are already taken, which the duplicate id case relies on.
  return R"({"version":1,"name":"p",)" + extra + R"("nodes":[{"id":"s","type":"source","attrs":{"collection":"ev"}},
    {"id":"t","type":"target","attrs":{"collection":"out"}})" + nodes + R"(],"links":[)" + links + "]}";
}

// Runs whole definitions through Validate and compares complete message lists. The order follows
// the passes and not just the input: in the reachability case lone is declared before dead, yet
// dead is reported first because that pass goes by id. A node can also be named in a cycle without
// being on it: with a -> b, b -> a and a -> t the error lists a, b and t, since t sits behind the
// loop.
TEST(ValidateTest, MessagesInOrder) {
  // Has the 64 characters a version hash needs, so node m in the advisory case draws no message,
  // while m2, which gives no version, gets the 'latest' warning.
  const std::string h64(64, 'a');
  struct Case {
    std::string what, spec;
    // Full lists in the order Validate reports them. An empty list asserts that nothing is
    // reported, so a new check that fires on an existing case must be added to that case. In the
    // advisory case the last two warnings are handled apart from the rest by the loop below.
    std::vector<std::string> errors, warnings;
  } cases[] = {
      {"minimal", spec("", R"({"from":"s","to":"t"})"), {}, {}},
      {"empty object", "{}", {"version must be 1, got 0", "the pipeline has no name", "the pipeline has no nodes"},
       {"no source node — the pipeline has no input", "no target node — the pipeline discards everything"}},
      {"state and budget",
       spec("", R"({"from":"s","to":"t"})",
            R"("state":"Paused","budget":{"threads":129,"rssMax":" 2 gigs","priority":"High","window":"61s"},)"),
       {"state \"Paused\" is not running or paused", "budget.threads 129 is outside 0..128 (0 = engine default)",
        "budget.rssMax \" 2 gigs\" is not a byte size (use e.g. 512MB, 2GB, or a plain byte count)",
        "budget.priority \"High\" is not low, normal or high", "budget.window \"61s\" is not a duration between 1ms and 1m"},
       {}},
      {"budget bounds accepted", spec("", R"({"from":"s","to":"t"})", R"("budget":{"threads":128,"rssMax":"1.5 GiB","window":"1m"},)"),
       {}, {}},
      {"window too short", spec("", R"({"from":"s","to":"t"})", R"("budget":{"threads":-1,"window":"999us"},)"),
       {"budget.threads -1 is outside 0..128 (0 = engine default)", "budget.window \"999us\" is not a duration between 1ms and 1m"}, {}},
      {"duplicate, unknown and id-less nodes",
       spec(R"(,{"id":"s","type":"filter"},{"id":"x","type":"bogus"},{"id":"","type":"mask"})", R"({"from":"s","to":"t"})"),
       {"duplicate node id s", "node x: unknown type \"bogus\"", "a mask node has no id"}, {}},
      {"links",
       spec(R"(,{"id":"f","type":"filter","attrs":{"field":"a"}},{"id":"r","type":"route","attrs":{"routes":"hot: temp >= 30\nrest: default"}})",
            R"({"from":"s","to":"zz"},{"from":"f","to":"f"},{"from":"t","to":"f"},{"from":"f","to":"s"},{"from":"r","to":"t"},
               {"from":"r","to":"t","port":"cold"},{"from":"s","to":"f","port":"x"},{"from":"f","to":"r"},{"from":"r","to":"t","port":"hot"})"),
       {"link s -> zz references a missing node", "node f links to itself", "link out of target t — a target has no output port",
        "link into source s — a source has no input port",
        "link out of route r names no route — wires from a route carry one of: hot, rest",
        "link out of route r names route \"cold\", which it does not declare (it has: hot, rest)"},
       {"link out of source s carries a port name, which only route nodes use"}},
      {"cycle names downstream nodes",
       spec(R"(,{"id":"a","type":"filter","attrs":{"field":"x"}},{"id":"b","type":"filter","attrs":{"field":"x"}})",
            R"({"from":"s","to":"a"},{"from":"a","to":"b"},{"from":"b","to":"a"},{"from":"a","to":"t"})"),
       {"cycle through node(s) a, b, t — a pipeline is a DAG"}, {}},
      {"link error hides the cycle",
       spec(R"(,{"id":"a","type":"filter","attrs":{"field":"x"}},{"id":"b","type":"filter","attrs":{"field":"x"}})",
            R"({"from":"s","to":"a"},{"from":"a","to":"b"},{"from":"b","to":"a"},{"from":"a","to":"nope"})"),
       {"link a -> nope references a missing node"}, {}},
      {"reachability",
       spec(R"(,{"id":"lone","type":"select","attrs":{"fields":"a"}},{"id":"dead","type":"mask","attrs":{"field":"a"}})",
            R"({"from":"s","to":"t"},{"from":"s","to":"dead"})"),
       {},
       {"mask dead never reaches a target", "select lone is not reachable from any source", "select lone never reaches a target"}},
      {"node attribute checks",
       spec(R"(,{"id":"m","type":"model","attrs":{"version":"LATEST","onerror":"skip","batch":"0","timeout":"-5s","inputs":"= field\ncol =\na = b = c"}},
              {"id":"d","type":"decide","attrs":{"prefix":"_idx","onabstain":"Escalate","head":"ABC"}},
              {"id":"e","type":"enrich","attrs":{"onmiss":"ignore"}},
              {"id":"sa","type":"sample","attrs":{"every":"ten","fraction":"1.5"}},
              {"id":"ro","type":"route","attrs":{"routes":"hot temp\n: skipped"}},
              {"id":"ru","type":"rollup","attrs":{"aggs":"n sum(a) total"}},
              {"id":"c","type":"command","attrs":{"timeout":"soon"}})",
            R"({"from":"s","to":"t"})"),
       {"model m: version \"LATEST\" is neither 'latest' nor a 64-character file hash",
        "model m: onerror \"skip\" is not fail, dead-letter or keep", "model m: batch \"0\" is not a whole number of 1 or more",
        "model m: timeout \"-5s\" is not a duration", "model m: input mapping \"= field\" is not 'column = field'",
        "model m: input mapping \"col =\" is not 'column = field'",
        "decide d: on-abstain \"Escalate\" is not keep, escalate, drop or dead-letter",
        "decide d: head \"ABC\" is not a 64-character head file hash (empty: the decision's champion)",
        "decide d: the prefix would overwrite _id", "decide d: no decision named",
        "enrich e: on-miss \"ignore\" is not keep, drop or dead-letter",
        "sample sa: every \"ten\" is not a whole number of 1 or more", "sample sa: fraction \"1.5\" is not between 0 and 1",
        "route ro: \"hot temp\" is not 'name: condition'", "rollup ru: \"n sum(a) total\" is not 'name = aggregate expression'",
        "command c: timeout \"soon\" is not a duration"},
       {"model m: no model bundle named", "enrich e: the lookup collection and the key field are both needed",
        "route ro: no routes declared (one per line: name: field op value, or name: default)",
        "command c: no command line"}},
      {"advisory warnings",
       spec(R"(,{"id":"m","type":"model","attrs":{"model":"churn.model","version":")" + h64 + R"("}},
              {"id":"m2","type":"model","attrs":{"model":"churn"}},
              {"id":"se","type":"set","attrs":{"pairs":"a = 1\nb"}},
              {"id":"co","type":"coerce","attrs":{"field":"a","onfail":"dead-letter","type":"BIGINT"}},
              {"id":"re","type":"rename","attrs":{"pairs":"a -> b\nc"}},
              {"id":"ex","type":"explode"},{"id":"xt","type":"extract","attrs":{"pairs":"x"}},
              {"id":"cm","type":"compute","attrs":{"field":"a"}},{"id":"fi","type":"filter"},
              {"id":"sa","type":"sample"},{"id":"sl","type":"select"},{"id":"ru","type":"rollup"},
              {"id":"tg","type":"target","attrs":{"kind":"store","collection":"x","store":"relative/dir"}},
              {"id":"tm","type":"target","attrs":{"collection":"x","store":"/abs"}},
              {"id":"tr","type":"target","attrs":{"kind":"table","collection":"x","store":"relative"}},
              {"id":"tu","type":"target","attrs":{"kind":"table","collection":"x","store":"ftp://x/y"}})",
            R"({"from":"s","to":"t"})"),
       {},
       {"model m2: version is 'latest' — name a hash so that adopting a retrained model is an edit someone makes",
        "set se: \"b\" is not 'field = value'",
        "coerce co: on-failure is dead-letter but no dead-letter collection is named", "rename re: \"c\" is not 'from -> to'",
        "explode ex: no array field named", "extract xt: \"x\" is not 'path -> field'",
        "compute cm: field and expression are both needed", "filter fi: neither field nor free predicate set",
        "sample sa: neither 'every' nor 'fraction' set — keeps everything", "select sl: no fields listed",
        "rollup ru: no group fields and no aggregates",
        "target tg: a store target needs its dataset root in the store attribute (s3://bucket/prefix, az://container/prefix, gs://bucket/prefix, or an absolute path)",
        "target tm: a store mirror needs a table target (a collection is not a list of files)",
        "target tr: store \"relative\" must be a URI (s3://bucket/prefix, az://container/prefix or gs://bucket/prefix) or an absolute path",
        "target tu: store \"ftp://x/y\" must be a URI (s3://bucket/prefix, az://container/prefix or gs://bucket/prefix) or an absolute path",
        // then reachability, in ascending id order
        "coerce co is not reachable from any source", "coerce co never reaches a target"}},
  };
  for (const auto& c : cases) {
    Result r = Validate(parseChecked(c.spec));
    // This case leaves its extra nodes unlinked to get one advisory message from each, which makes
    // the reachability pass add many more warnings than the table lists. An exact comparison would
    // fail, so it gets its own checks.
    if (c.what == "advisory warnings") {
      // The reachability pass names every unlinked node; compare the node pass's part and the
      // first reachability lines.
      ASSERT_GE(r.Warnings.size(), c.warnings.size()) << c.what;
      // Drops the last two table entries, which belong to the reachability pass. The table holds
      // 17 warnings, so the first 15 reported are compared in order. New node warnings for this
      // case must go in front of those two entries or the cut lands in the wrong place.
      std::vector<std::string> head(r.Warnings.begin(), r.Warnings.begin() + static_cast<long>(c.warnings.size()) - 2);
      std::vector<std::string> want(c.warnings.begin(), c.warnings.end() - 2);
      EXPECT_EQ(head, want) << c.what;
      // Searched for anywhere in the list, because its position depends on how many other unlinked
      // nodes are reported around it.
      EXPECT_NE(std::find(r.Warnings.begin(), r.Warnings.end(), "coerce co never reaches a target"), r.Warnings.end());
      EXPECT_EQ(r.Errors, c.errors) << c.what;
      continue;
    }
    EXPECT_EQ(r.Errors, c.errors) << c.what;
    EXPECT_EQ(r.Warnings, c.warnings) << c.what;
    // OK depends on errors alone: the reachability case has three warnings and no error, and still
    // counts as valid.
    EXPECT_EQ(r.OK, c.errors.empty()) << c.what;
  }
}

// Covers the source attributes for lanes, groups, partitions and another library. Only errors are
// compared, so warnings, such as those for the unlinked second source, do not matter here.
TEST(ValidateTest, SourceChecks) {
  // attrs is a complete JSON object and more is pasted between the nodes s and t, so it has to
  // begin with a comma. Attribute values are strings, which is why a shards range appears as JSON
  // inside a JSON string: after parsing, the attribute holds {"min":2,"max":300,"auto":true} as
  // plain text.
  auto src = [](const std::string& attrs, bool realtime, const std::string& more = "") {
    // The conversion to std::string is needed because the operands on both sides are character
    // pointers, which cannot be added to each other.
    return R"({"version":1,"name":"w",)" + std::string(realtime ? R"("realtime":true,)" : "") +
           R"("nodes":[{"id":"s","type":"source","attrs":)" + attrs + "}" + more +
           R"(,{"id":"t","type":"target","attrs":{"collection":"o"}}],"links":[{"from":"s","to":"t"}]})";
  };
  // An object whose max is an array nested 600 levels deep, to exercise the parser's handling of
  // nesting.
  std::string deep = "{\"min\":2,\"max\":" + std::string(600, '[') + std::string(600, ']') + "}";
  struct Case {
    std::string what, spec;
    std::vector<std::string> errors;
  } cases[] = {
      {"shards 0", src(R"({"collection":"a","shards":"0"})", true), {"source shards 0: must be 1..256"}},
      {"shards 257", src(R"({"collection":"a","shards":"257"})", true), {"source shards 257: must be 1..256"}},
      {"shards text", src(R"({"collection":"a","shards":"four"})", true), {"source shards \"four\": not a count"}},
      {"auto max 300", src(R"({"collection":"a","shards":"{\"min\":2,\"max\":300,\"auto\":true}"})", true),
       {"source shards: auto needs max between min (2) and 256, got 300"}},
      {"batch sharded", src(R"({"collection":"a","shards":"4"})", false), {"source shards: lanes stream; set the pipeline to realtime"}},
      {"no collection", src(R"({"shards":"4"})", true), {"source shards: the source names no collection or group"}},
      {"two sources", src(R"({"collection":"a","shards":"4"})", true, R"(,{"id":"s2","type":"source","attrs":{"collection":"b"}})"),
       {"source shards: a sharded workload has one source (this one has 2)"}},
      {"auto min 1 in batch", src(R"({"collection":"a","shards":"{\"min\":1,\"max\":4,\"auto\":true}"})", false), {}},
      {"group and collection", src(R"({"collection":"a","group":"ev.*"})", true),
       {"source group \"ev.*\": a source names a group or a collection, not both"}},
      {"group over a table", src(R"({"type":"table","group":"ev.*"})", true),
       {"source group \"ev.*\": a group is over collections; a table source cannot be grouped"}},
      {"group in batch", src(R"({"group":"ev.*"})", false), {"source group \"ev.*\": lanes stream; set the pipeline to realtime"}},
      {"bad pattern quoted alone", src(R"({"group":"ev.*, ["})", true), {"source group \"[\": syntax error in pattern"}},
      {"partition blank", src(R"({"collection":"a","partition":"{\"by\":\"a b\"}"})", true),
       {"source partition \"{\\\"by\\\":\\\"a b\\\"}\": a top-level field name"}},
      {"partition empty by", src(R"({"collection":"a","partition":"{\"by\":\" \"}"})", true), {"source partition: names no field"}},
      {"partition dotted", src(R"({"collection":"a","partition":"user.id"})", true), {}},
      {"other library, realtime", src(R"({"collection":"a","library":"/x"})", true),
       {"a realtime pipeline cannot stream from another library (source \"s\"): the push comes from this node only"}},
  };
  for (const auto& c : cases) {
    Result r = Validate(parseChecked(c.spec));
    // The batch cases differ by lane count: a fixed 4 is refused without realtime, while an
    // automatic range starting at 1 passes.
    EXPECT_EQ(r.Errors, c.errors) << c.what;
  }
  // Deep JSON in "shards" is a message, not a crash.
  Spec d = parseChecked(src(R"({"collection":"a"})", true));
  // Set on the parsed Spec because the quotes in deep are not escaped and would break the text src
  // builds. Index 0 is the source, which src writes first.
  d.Nodes[0].Attrs["shards"] = deep;
  Result r = Validate(d);
  // Fatal, since the next line reads the first error.
  ASSERT_EQ(r.Errors.size(), 1u);
  // rfind with position 0 is a starts-with test, so only the opening of the message is fixed and
  // not how the long value is shown.
  EXPECT_EQ(r.Errors[0].rfind("source shards \"{", 0), 0u) << r.Errors[0];
  // A 100 KB condition goes through the linear-time matcher.
  Node route{"r", "route", 0, 0, {{"routes", "x: f == " + std::string(100'000, 'v')}}};
  auto rules = parseRoutes(route);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].value.size(), 100'000u);
  // The long run of blanks before the field has to be skipped; a lone word is then taken as the
  // field, as in "x: status" below.
  Node bad{"r", "route", 0, 0, {{"routes", "x: " + std::string(100'000, ' ') + "f"}}};
  EXPECT_EQ(parseRoutes(bad)[0].field, "f");
}

// Calls the lane helpers directly, so the definition can do without a target or links.
TEST(ValidateTest, AutoShardCountsAndBounds) {
  Spec s = parseChecked(R"({"version":1,"name":"w","realtime":true,"nodes":[{"id":"s","type":"source","attrs":{"collection":"a","shards":"{\"min\":2,\"max\":8,\"auto\":true}"}}]})");
  auto sh = SourceShards(s);
  ASSERT_TRUE(sh.ok());
  // An automatic range starts at its minimum, here 2 out of 2..8.
  EXPECT_EQ(sh->count, 2);
  Bounds b = ShardBounds(s);
  EXPECT_EQ(b.min, 2);
  EXPECT_EQ(b.max, 8);
  EXPECT_TRUE(b.automatic);
  // A recorded lane count, keyed by the collection name, takes effect while it lies within the
  // bounds: 6 is inside 2..8.
  s.LaneShards["a"] = 6;
  EXPECT_EQ(laneCount(s, "a"), 6);
  s.LaneShards["a"] = 9;
  // 9 is above the maximum of 8, and the result falls back to the starting count of 2 instead of
  // being cut to 8.
  EXPECT_EQ(laneCount(s, "a"), 2);
}

// One rule per line, split at the colon. The operator must stand between blanks: "temp>=30"
// becomes a field of that whole name, compared with == to an empty value. An empty condition means
// the same as default, and lines without a name or a colon yield no rule.
TEST(RoutesTest, Conditions) {
  struct Case {
    std::string line;
    std::vector<routeRule> want;
  } cases[] = {
      {"hot: temp >= 30", {{"hot", "temp", ">=", "30", false}}},
      {"rest: default", {{"rest", "", "", "", true}}},
      {"rest:", {{"rest", "", "", "", true}}},
      {"x: status", {{"x", "status", "==", "", false}}},
      {": skipped", {}},
      {"no colon here", {}},
      {"t: temp>=30", {{"t", "temp>=30", "==", "", false}}},
      {"c: name contains  a b ", {{"c", "name", "contains", "a b", false}}},
      {"g: a > 1\n  l: b < 2  ", {{"g", "a", ">", "1", false}, {"l", "b", "<", "2", false}}},
  };
  for (const auto& c : cases) {
    Node n{"r", "route", 0, 0, {{"routes", c.line}}};
    // The defaulted comparison covers each member of routeRule, and the vectors must also agree in
    // length and order.
    EXPECT_EQ(parseRoutes(n), c.want) << c.line;
  }
}

// Shows that a bad value is reported and replaced by its default, so the returned attributes stay
// usable next to the error list.
TEST(AttrsTest, ModelAndDecideDefaults) {
  Node m{"m", "model", 0, 0, {{"model", " scores.model "}, {"batch", "ten"}, {"timeout", "0s"}, {"inputs", "a = b = c\nx = y\nx = z"}}};
  auto [ma, me] = parseModelAttrs(m);
  // Blanks and the .model suffix are both removed.
  EXPECT_EQ(ma.model, "scores");
  EXPECT_EQ(ma.batch, 10000);
  // A zero timeout is refused as well, which leaves the default of 60 seconds.
  EXPECT_EQ(ma.timeout, std::chrono::seconds(60));
  // Only the first equals sign separates column from field; the rest stays in the field.
  EXPECT_EQ(ma.inputs.at("a"), "b = c");
  // When a column is mapped twice, the later line wins.
  EXPECT_EQ(ma.inputs.at("x"), "z");
  // One error for batch and one for timeout; neither the repeated column nor the second equals
  // sign counts as a problem.
  EXPECT_EQ(me.size(), 2u);
  Node d{"d", "decide", 0, 0, {{"decision", " churn "}, {"head", std::string(64, 'f')}}};
  auto [da, de] = parseDecideAttrs(d);
  // With no prefix given, it is built from the trimmed decision name and an underscore.
  EXPECT_EQ(da.prefix, "churn_");
  EXPECT_EQ(da.onabstain, "keep");
  EXPECT_TRUE(de.empty());
}

// Neither * nor ? crosses a slash, and * also matches nothing, so "events." fits "events.*".
// Matching goes by character, not byte: ü takes two bytes in UTF-8 but is one character. A
// malformed pattern is an error even where the name already differs, as "x[" against "y" shows.
TEST(GlobTest, Matches) {
  struct Case {
    std::string pat, name;
    int want;  // 1 match, 0 no match, -1 syntax error
  } cases[] = {
      {"events.*", "events.eu", 1},   {"events.*", "events.", 1},      {"events.*", "events", 0},
      {"*", "a/b", 0},                {"a?c", "abc", 1},               {"a?c", "a/c", 0},
      {"[a-c]x", "bx", 1},            {"[^a-c]x", "bx", 0},            {"[^a-c]x", "dx", 1},
      {"\\*", "*", 1},                {"\\*", "a", 0},                 {"[", "", -1},
      {"[]", "x", -1},                {"[a-]", "a", -1},               {"ab\\", "ab", -1},
      {"x[", "y", -1},                {"[\\]]", "]", 1},               {"*a*b*c*", "aXbYc", 1},
      {"ü?", "üx", 1},
      // A byte that is no part of valid UTF-8 matches only itself (not another such byte, nor
      // U+FFFD spelt out); "?", "*" and classes take it as one character.
      {"a\xff", "a\xff", 1},      {"a\xff", "a\xfe", 0},         {"a\xff", "a\xef\xbf\xbd", 0},
      {"a\xef\xbf\xbd", "a\xff", 0}, {"a?", "a\xfe", 1},        {"*\xc3", "xy\xc3", 1},
      {"[\xfe]", "\xfe", 1},       {"[\xfe]", "\xfd", 0},         {"[^\xfe]", "\xfd", 1},
  };
  for (const auto& c : cases) {
    auto m = GlobMatch(c.pat, c.name);
    if (c.want < 0) {
      ASSERT_FALSE(m.ok()) << c.pat;
      // The exact text matters because the source group error ends with it.
      EXPECT_EQ(m.status().message(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(m.ok()) << c.pat;
      EXPECT_EQ(*m, c.want == 1) << c.pat << " vs " << c.name;
    }
  }
  // Many stars over a long name that nearly matches: a backtracking matcher takes exponential time.
  std::string pat;
  for (int i = 0; i < 40; ++i) pat += "*a";
  // The name holds no b, so there is no match, however the 40 stars are spread over the 5000
  // characters.
  auto m = GlobMatch(pat + "b", std::string(5000, 'a'));
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(*m);
}

// A unit is required except for a bare 0, and days are not a unit. Negative values parse here;
// refusing them is left to the caller, as the model timeout "-5s" above shows.
TEST(DurationTest, GoForms) {
  using namespace std::chrono;
  struct Case {
    std::string text;
    std::optional<nanoseconds> want;
  } cases[] = {
      {"1ms", milliseconds(1)}, {"1m30s", seconds(90)}, {"-5s", seconds(-5)}, {"0", nanoseconds(0)},
      {"1.5h", minutes(90)},    {"2µs", microseconds(2)}, {"", std::nullopt}, {"5", std::nullopt},
      {"s", std::nullopt},      {"1d", std::nullopt},    {".5s", milliseconds(500)}, {"1..5s", std::nullopt},
  };
  // Comparing optionals keeps a rejected text apart from a zero duration: "" gives no value, while
  // "0" gives a value of 0 ns.
  for (const auto& c : cases) EXPECT_EQ(parseDuration(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vexil::pipespec
