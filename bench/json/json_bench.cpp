// Reading and writing a typical event of about 1 KB, as every RunLambda call
// does once each way.
#include <benchmark/benchmark.h>

#include <string>

#include "json/reader.h"
#include "json/writer.h"
#include "util/base64.h"

namespace {

// Times reading and writing JSON on one sample event, and base64 encoding on a block of fixed
// bytes. The JSON benchmarks start from sample_event, either parsing its text directly or parsing
// it once before the loop to obtain a value or compact text to work on. Each benchmark reports a
// byte rate, but the bytes counted differ: input for parsing and encoding, output for writing.
const std::string& sample_event() {
  static const std::string text = R"({
  "id": "7f3c2a9e-5b1d-4c8e-9a6f-1e2d3c4b5a69",
  "source": "orders-service",
  "type": "order.created",
  "time": "2024-05-17T09:41:27.512Z",
  "attempt": 1,
  "priority": -3,
  "ratio": 0.8125,
  "customer": {
    "id": 184467440737,
    "name": "Jos\u00e9 \"Pepe\" Mart\u00ednez",
    "email": "jose.martinez@example.com",
    "tags": ["vip", "newsletter", "eu-west", "beta-tester"],
    "address": {"street": "Calle Mayor 12", "city": "Madrid", "zip": "28013", "country": "ES"}
  },
  "items": [
    {"sku": "A-1001", "qty": 2, "price": 19.99, "gift": false, "note": null},
    {"sku": "B-2002", "qty": 1, "price": 249.5, "gift": true, "note": "wrap in blue\npaper"},
    {"sku": "C-3003", "qty": 12, "price": 0.35, "gift": false, "note": "bulk"},
    {"sku": "D-4004", "qty": 1, "price": 1e3, "gift": false, "note": "oversize \u2014 ships separately"}
  ],
  "totals": {"net": 1541.68, "tax": 323.75, "gross": 1865.43, "currency": "EUR"},
  "flags": {"express": true, "fragile": false, "insured": true},
  "trace": [1715938887512, 1715938887519, 1715938887533, 1715938887601],
  "comment": "Deliver between 9:00 and 13:00; ring twice. Leave with the neighbour at 3B if nobody answers."
})";
  return text;
}

void BM_ParseEvent(benchmark::State& state) {
  const std::string& text = sample_event();
  for (auto _ : state) {
    auto result = brivel::json::parse(text);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseEvent);

void BM_WriteEvent(benchmark::State& state) {
  const brivel::json::Value value = brivel::json::parse(sample_event()).value();
  std::string out;
  for (auto _ : state) {
    // append_value adds to the end, so without this the text would grow with every iteration.
    // Clearing keeps the capacity, so later iterations need not allocate the buffer again.
    out.clear();
    brivel::json::append_value(out, value);
    benchmark::DoNotOptimize(out.data());
  }
  // out still holds the last iteration's text, so the rate is based on the written size and not on
  // that of the sample.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteEvent);

// The returned-event path reads the first pass's compact text back as an
// object and writes it again.
void BM_ReadBackAndWriteObject(benchmark::State& state) {
  const std::string compact = brivel::json::write(brivel::json::parse(sample_event()).value());
  for (auto _ : state) {
    auto object = brivel::json::parse_object(compact);
    std::string out = brivel::json::write(object.value());
    benchmark::DoNotOptimize(out.data());
  }
  // The compact text is counted once per iteration, although it is both read and written.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * compact.size()));
}
BENCHMARK(BM_ReadBackAndWriteObject);

void BM_Base64Unpadded1K(benchmark::State& state) {
  // 1024 is 341 groups of three bytes plus one byte over, so the encoder's tail case runs too: 341
  // * 4 + 2 = 1366 characters, where padding would make it 1368.
  const std::string bytes(1024, '\xA5');
  for (auto _ : state) {
    std::string out = brivel::base64_encode(bytes, brivel::Base64Padding::kNone);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64Unpadded1K);

}  // namespace
