#include "file_generation/helmish.h"

namespace brivel::helmish {

Result<gotmpl::Value> quote(std::span<const gotmpl::Value> args) {
  using gotmpl::Value;
  if (args.empty()) return gotmpl::function_failure("quote requires at least 1 argument(s)");
  const Value& v = args[0];
  switch (v.kind()) {
    case Value::Kind::kBool:
      return Value::text(v.as_bool() ? "\"true\"" : "\"false\"");
    case Value::Kind::kNumber: {
      std::string out(1, '"');
      v.as_number().append_text(out);
      out += '"';
      return Value::text(std::move(out));
    }
    case Value::Kind::kText: {
      const std::string& s = v.as_text();
      if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return v;
      std::string out;
      out.reserve(s.size() + 2);
      out += '"';
      out += s;
      out += '"';
      return Value::text(std::move(out));
    }
    default:
      return gotmpl::function_failure("A literal arg is required requires exactly 1 argument(s)");
  }
}

// The table holds plain functions without state, so one table built per
// process behaves exactly like one built per call.
const gotmpl::FunctionTable& function_table() {
  static const gotmpl::FunctionTable table = [] {
    gotmpl::FunctionTable t;
    gotmpl::add_builtin_functions(t);
    gotmpl::add_sprig_functions(t);
    t.add("quote", quote);
    return t;
  }();
  return table;
}

namespace {

Result<std::string> render(const gotmpl::Template& parsed, const gotmpl::Value& data) {
  auto rendered = parsed.execute(data);
  if (!rendered.ok()) return Status::Internal(std::move(rendered).status().message);
  return std::move(rendered).value();
}

}  // namespace

// The function table is the same for every call, so a tree parsed against
// it once renders exactly as a fresh parse would.
Result<std::string> generate(std::string_view template_text, const gotmpl::Value& data,
                             TemplateCache* cache) {
  if (cache != nullptr && cache->enabled()) {
    if (auto kept = cache->find(template_text)) return render(*kept, data);
  }
  auto parsed = gotmpl::Template::parse(template_text, function_table());
  if (!parsed.ok()) return Status::InvalidArgument(std::move(parsed).status().message);
  if (cache == nullptr || !cache->enabled()) return render(*parsed, data);
  return render(*cache->keep(template_text, std::move(parsed).value()), data);
}

}  // namespace brivel::helmish
