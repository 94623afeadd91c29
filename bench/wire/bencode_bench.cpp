// Decoding speed of the largest ordinary message of the sync dialogue: an "ops" frame carrying a
// full 8 MiB batch of operation records as plain JSON text. Reported as bytes per second of
// bencoded input.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "base/encoding.h"
#include "bencode/bencode.h"
#include "ops/ops.h"

namespace {

// An "ops" frame of about target bytes, built from realistic file_add records.
std::string OpsFrame(size_t target) {
  std::string node = base::RandomHex(64), pub = base::RandomHex(64);
  std::string json = "[";
  for (int64_t seq = 1; json.size() < target; ++seq) {
    vexil::ops::Op op;
    op.NodeID = node;
    op.Seq = seq;
    op.TS = 1'700'000'000'000 + seq;
    op.Type = "file_add";
    op.Body = fmt::format(
        R"({{"hash":"{}","name":"docs/report-{}.pdf","size":{},"mime":"application/pdf","tags":["work","q{}"]}})",
        base::RandomHex(64), seq, 1000 + seq * 7, seq % 4);
    op.Sig = base::RandomHex(128);
    op.Pubkey = pub;
    if (seq > 1) json += ',';
    json += vexil::ops::ToJson(op);
  }
  json += ']';
  vexil::bencode::Dict frame{{"t", "ops"}, {"ops", json}, {"more", 1}};
  return vexil::bencode::Encode(frame).value();
}

void BM_DecodeOpsFrame(benchmark::State& state) {
  std::string frame = OpsFrame(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto v = vexil::bencode::Decode(frame);
    if (!v.ok()) state.SkipWithError(v.status().message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeOpsFrame)->Arg(8 << 20)->Arg(64 << 10)->Unit(benchmark::kMillisecond);

// A frame of many small dictionaries (the shape of seeding and metadata traffic) for contrast
// with the one-big-string operations frame.
void BM_DecodeManySmallDicts(benchmark::State& state) {
  vexil::bencode::List items;
  for (int i = 0; i < 20000; ++i) {
    items.push_back(vexil::bencode::Dict{{"msg_type", 1}, {"piece", i}, {"total_size", 16384},
                                         {"hash", base::RandomBytes(32)}});
  }
  std::string enc = vexil::bencode::Encode(vexil::bencode::Dict{{"l", items}}).value();
  for (auto _ : state) {
    auto v = vexil::bencode::Decode(enc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * enc.size()));
}
BENCHMARK(BM_DecodeManySmallDicts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
