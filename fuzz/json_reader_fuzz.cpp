// The strict JSON reader on arbitrary text: it must never crash, every error must carry a
// position inside the text, and whatever it accepts must survive being written out and read
// back unchanged (the rewrite of the configuration depends on it).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace {

namespace json = quarn_base::json;

void check(bool ok) {
  if (!ok) std::abort();
}

size_t line_count(std::string_view text) {
  size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  return lines;
}

void read_as_record(const json::Value& v) {
  auto reader = json::ObjectReader::open(v, "struct Fuzz", {"s", "n", "b", "v"});
  if (!reader) {
    check(!reader.error().message().empty());
    return;
  }
  const std::string_view variants[] = {"one", "two"};
  (void)reader->optional_string("s");
  (void)reader->optional_i64("n");
  (void)reader->optional_u64("n");
  (void)reader->optional_bool("b");
  (void)reader->optional_variant("v", variants);
  for (const auto* m : reader->undeclared()) (void)json::describe(m->value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = json::parse(text, 32);
  if (!doc) {
    const auto& e = doc.error();
    check(e.pos.line >= 1 && e.pos.line <= line_count(text));
    check(!e.message().empty());
    return 0;
  }
  (void)json::describe(*doc);
  (void)json::to_ordered(*doc).dump();
  read_as_record(*doc);

  auto untyped = json::to_untyped(*doc);
  std::string written = untyped.dump();
  auto again = json::parse(written, 32);
  check(again.has_value());
  check(json::to_untyped(*again) == untyped);
  return 0;
}
