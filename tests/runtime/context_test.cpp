// Context methods, FileInfo objects and the uploads behind them.
#include <openssl/evp.h>

#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "brivel/store/v1/file_info_ops.pb.h"
#include "brivel/store/v1/file_ops.pb.h"
#include "lambda_service_fixture.h"

namespace brivel::testing {
namespace {

namespace spb = ::brivel::store::v1;
using Code = grpc::StatusCode;

// Calls the methods of the Lua context object from small handler scripts and checks both what the
// script gets back and what the store was asked. Generating a file first sends a lookup by name,
// MD5 digest and length, then an upload if the lookup finds nothing. The tests read the recorded
// calls back as protobuf messages, and install handlers on the store where they need a known file
// or a failure. Errors are mostly caught with pcall inside the script and returned as text, so the
// run itself succeeds and the text can be examined. The template cases are methods of the fixture,
// shared with a second fixture that turns the template cache off.
const std::string kFindFileInfos = "/brivel.store.v1.Store/FindFileInfos";
const std::string kUpload = "/brivel.store.v1.Store/StreamUploadedFile";

// Returns the 16 raw digest bytes, not hex text, because the lookup filter carries the hash in
// that form.
std::string md5(const std::string& data) {
  unsigned char out[16];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string handler(const std::string& body) {
  return "return { handler = function(event, context)\n" + body + "\nend }";
}

class ContextTest : public LambdaService {
 protected:
  // Runs even when a fatal assertion left the test early, so a handler installed for one test does
  // not answer the calls of the next.
  void TearDown() override {
    store_->on(kFindFileInfos, nullptr);
    store_->on(kUpload, nullptr);
  }

  // The template cases, run against a service with the template cache on
  // (this fixture) and off (UncachedTemplates below).
  void templates_render_service_instances() {
    // The values mix the types a template can be given: string, whole number, fraction, boolean,
    // nested table and list. The whole number must render as 3 without a decimal part. The list is
    // reached through the string key "1", since a Lua list becomes a map with string keys that
    // keep Lua's counting from one; index "1" therefore gives 'a'.
    LambdaReply r = run(handler(
        "local f = context:generateFileFromHelmTemplate("
        "'{{ .name }} {{ .replicas }} {{ .ratio }} {{ .enabled }} {{ .labels.tier }} {{ quote .name }} "
        "{{ index .items \"1\" }}', "
        "{ name = 'web', replicas = 3, ratio = 0.5, enabled = true, labels = { tier = 'front' }, items = "
        "{ 'a', 'b' } }, 'out.yaml')\n"
        "return { size = f.size, name = f.filename }"));
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    auto upload = only_upload();
    // An empty optional must stop the test here, before the dereferences below.
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->chunk(), "web 3 0.5 true front \"web\" a");
    EXPECT_EQ(upload->file_info().filename(), "out.yaml");
  }

  void service_instance_at_the_depth_bound_with_shared_tables_renders() {
    // top is level 1 and the loop adds 99 tables below it, which makes exactly 100 levels.
    // ArgumentErrors runs the same loop 100 times and is refused at 101. The shared table hangs
    // both directly under top.a and inside the list top.b, so it is met twice without being its
    // own ancestor.
    LambdaReply r = run(handler(
        "local top = {} local t = top for i = 1, 99 do t.x = {} t = t.x end\n"
        "t.leaf = 'deep'\n"
        "local shared = { v = 'same' } top.a = shared top.b = { shared }\n"
        "local f = context:generateFileFromHelmTemplate("
        "'{{ .a.v }} {{ (index .b \"1\").v }}', top, 'out.txt')\n"
        "return { size = f.size }"));
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    auto upload = only_upload();
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->chunk(), "same same");
  }

  void template_failures_never_reach_the_store() {
    struct Case {
      std::string tmpl;
      std::string status;
    };
    // The first two templates cannot be parsed and give InvalidArgument. The last two parse but
    // fail while rendering against the empty values table, which gives Internal. The text is
    // pasted into a single-quoted Lua string, so a template added here must not contain a single
    // quote.
    const Case cases[] = {
        {"{{ .x ", "status: InvalidArgument"},
        {"{{ nosuchfunc }}", "status: InvalidArgument"},
        {"{{ .Values.replicas }}", "status: Internal"},
        {"{{ quote .missing }}", "status: Internal"},
    };
    // Twice each: a failure is never kept, the second call fails alike.
    for (int call = 0; call < 2; ++call) {
      for (const auto& c : cases) {
        // Cleared for each case, so that the check for lookups below speaks of this case alone.
        store_->clear_calls();
        LambdaReply r = run(handler("local ok, e = pcall(context.generateFileFromHelmTemplate, context, '" +
                                    c.tmpl + "', {}, 'f') return { e = tostring(e) }"));
        // The script catches the failure with pcall, so the run succeeds and the error text
        // arrives in the response.
        ASSERT_TRUE(r.status.ok());
        EXPECT_NE(r.response.event_json().find("runtime error: " + c.status), std::string::npos)
            << c.tmpl << " " << r.response.event_json();
        EXPECT_TRUE(store_->calls_to(kFindFileInfos).empty());
      }
    }
    // A template one byte away from one rendered before renders its own text.
    for (const char* first : {"a", "b"}) {
      // only_upload below wants exactly one upload, so the one from the round before must go
      // first.
      store_->clear_calls();
      LambdaReply r = run(handler(std::string("context:generateFileFromHelmTemplate('") + first +
                                  "{{ .x }}', { x = 1 }, 'f') return {}"));
      ASSERT_TRUE(r.status.ok()) << r.status.error_message();
      auto upload = only_upload();
      ASSERT_TRUE(upload);
      EXPECT_EQ(upload->chunk(), std::string(first) + "1");
    }
  }

  // One values table through several templates of one call, changed in
  // between: each render sees the table as it is then.
  void a_values_table_changed_between_templates_renders_anew() {
    // Each render follows a different kind of change: a string, a number, a fraction to another
    // fraction, a nested boolean, a longer list, a key added and removed, and a table replaced.
    // Setting n back to 1.5 is not rendered by itself and shows up together with t.b = false.
    // Replacing a by aa leaves both the number of entries and the value 'y' as they were, so only
    // the key tells the tables apart. The last attempt adds a function, which must be refused even
    // though the table rendered just before.
    LambdaReply r = run(handler(
        "local v = { a = 'x', n = 1, t = { b = true }, list = { 'p' } }\n"
        "local T = '{{ .a }}|{{ .n }}|{{ .t.b }}|{{ len .list }}|{{ .extra }}'\n"
        "local function render() context:generateFileFromHelmTemplate(T, v, 'f') end\n"
        "render() render()\n"
        "v.a = 'y' render()\n"
        "v.n = 1.5 render()\n"
        "v.n = 2.5 render() v.n = 1.5\n"
        "v.t.b = false render()\n"
        "v.list[2] = 'q' render()\n"
        "v.extra = 'e' render()\n"
        "v.extra = nil render()\n"
        "v.t = { b = 'deep' } render()\n"
        "v.n = -0.0 render()\n"
        // Unchanged uses after the first find it by the order lua_next met
        // its entries in: a change seen that way is seen too.
        "render() render() v.t.b = 'deeper' render()\n"
        "render() render() v.a = nil v.aa = 'y' render()\n"
        "render() render() v.list[3] = 'r' render()\n"
        "v.bad = print\n"
        "local ok, e = pcall(context.generateFileFromHelmTemplate, context, T, v, 'f')\n"
        "return { e = tostring(e) }"));
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_NE(r.response.event_json().find("Unsupported datatype in service instance"), std::string::npos)
        << r.response.event_json();
    // The uploads are compared in the order the script rendered them. Equal text is uploaded
    // again, because the store reports no known file while no handler is installed. The refused
    // last attempt adds nothing, which leaves 20 entries.
    std::vector<std::string> chunks;
    for (const auto& call : store_->calls_to(kUpload)) {
      spb::StreamUploadedFileRequest upload;
      ASSERT_TRUE(!call.messages.empty() && upload.ParseFromString(call.messages[0]));
      chunks.push_back(upload.chunk());
    }
    // The parts of an entry are a, n, t.b, the length of list, and extra. A key that is absent
    // prints as <no value>, and negative zero prints as 0.
    const std::vector<std::string> expected = {
        "x|1|true|1|<no value>",   "x|1|true|1|<no value>",     "y|1|true|1|<no value>",
        "y|1.5|true|1|<no value>", "y|2.5|true|1|<no value>",   "y|1.5|false|1|<no value>",
        "y|1.5|false|2|<no value>",
        "y|1.5|false|2|e",         "y|1.5|false|2|<no value>", "y|1.5|deep|2|<no value>",
        "y|0|deep|2|<no value>",
        "y|0|deep|2|<no value>",   "y|0|deep|2|<no value>",     "y|0|deeper|2|<no value>",
        "y|0|deeper|2|<no value>", "y|0|deeper|2|<no value>",   "<no value>|0|deeper|2|<no value>",
        "<no value>|0|deeper|2|<no value>", "<no value>|0|deeper|2|<no value>",
        "<no value>|0|deeper|3|<no value>"};
    EXPECT_EQ(chunks, expected);
  }

  // The store's one upload call and its one message; nullopt, with the
  // failure recorded, when there was not exactly that.
  std::optional<spb::StreamUploadedFileRequest> only_upload() {
    auto uploads = store_->calls_to(kUpload);
    // GoogleTest allows the fatal ASSERT macros only in functions that return void, so the failure
    // is recorded with EXPECT and the explicit checks below do the returning.
    EXPECT_EQ(uploads.size(), 1u);
    if (uploads.size() != 1) return std::nullopt;
    EXPECT_EQ(uploads[0].messages.size(), 1u);
    spb::StreamUploadedFileRequest upload;
    // The count is tested again before messages[0] is read, because the EXPECT above does not stop
    // the function.
    if (uploads[0].messages.size() != 1 || !upload.ParseFromString(uploads[0].messages[0])) {
      return std::nullopt;
    }
    return upload;
  }
};

TEST_F(ContextTest, ContentsAreLookedUpThenUploadedInOneMessage) {
  LambdaReply r = run(handler(
      "local f = context:generateFileFromContents('a.txt', 'hello')\n"
      "return { id = f.id, filename = f.filename, size = f.size, again = f.id == f.id }"));
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  // The response lists its keys in alphabetical order, not in the order the script wrote them.
  EXPECT_EQ(r.response.event_json(), R"({"again":true,"filename":"a.txt","id":"file-1","size":5})");

  auto queries = store_->calls_to(kFindFileInfos);
  ASSERT_EQ(queries.size(), 1u);
  spb::FindFileInfosRequest query;
  ASSERT_TRUE(query.ParseFromString(queries[0].messages.at(0)));
  // Presence is checked apart from the value: a field that was never set would read as its
  // default, and the comparison alone could not tell the two apart.
  EXPECT_TRUE(query.filter().has_filename());
  EXPECT_EQ(query.filter().filename(), "a.txt");
  EXPECT_EQ(query.filter().hash(), md5("hello"));
  EXPECT_TRUE(query.filter().has_length());
  EXPECT_EQ(query.filter().length(), 5u);
  EXPECT_EQ(query.filter().ids_size(), 0);

  auto upload = only_upload();
  ASSERT_TRUE(upload);
  // The size is that of the contents, 5 bytes for "hello", and created_at stays unset in what the
  // service sends.
  EXPECT_TRUE(upload->has_file_info());
  EXPECT_EQ(upload->file_info().id(), "");
  EXPECT_EQ(upload->file_info().filename(), "a.txt");
  EXPECT_EQ(upload->file_info().size(), 5u);
  EXPECT_FALSE(upload->file_info().has_created_at());
  EXPECT_EQ(upload->chunk(), "hello");
}

TEST_F(ContextTest, EmptyContentsAndNameKeepTheFilterFieldsPresent) {
  // The name is empty and the contents are the number 42, which is turned into the text "42"
  // before it is hashed and measured, hence a length of 2.
  LambdaReply r = run(handler("local f = context:generateFileFromContents('', 42) return { size = f.size }"));
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  auto queries = store_->calls_to(kFindFileInfos);
  ASSERT_EQ(queries.size(), 1u);
  // filename (1) present and empty, hash (2) of "42", length (4) = 2.
  spb::FindFileInfosRequest query;
  ASSERT_TRUE(query.ParseFromString(queries[0].messages.at(0)));
  EXPECT_TRUE(query.filter().has_filename());
  EXPECT_EQ(query.filter().hash(), md5("42"));
  EXPECT_EQ(query.filter().length(), 2u);

  // The second half counts uploads from zero, since only_upload accepts just one.
  store_->clear_calls();
  r = run(handler("local f = context:generateFileFromContents('e', '') return { size = f.size }"));
  ASSERT_TRUE(r.status.ok());
  // ParseFromString clears the message first, so nothing of the earlier query survives in the
  // reused object.
  ASSERT_TRUE(query.ParseFromString(store_->calls_to(kFindFileInfos).at(0).messages.at(0)));
  // A length of 0 must still be sent as a present field, so that the lookup asks for an empty file
  // instead of leaving the length open.
  EXPECT_TRUE(query.filter().has_length());
  EXPECT_EQ(query.filter().length(), 0u);
  EXPECT_EQ(query.filter().hash(), md5(""));
  auto upload = only_upload();
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->chunk(), "");
}

// The script uploads each number as contents and also returns tostring of it, so the two spellings
// come from the same process. No text for NaN or infinity has to be written down here, which
// matters because it can differ between platforms.
TEST_F(ContextTest, NumbersAsContentsAreWrittenAsTostringWritesThem) {
  LambdaReply r = run(handler(
      "local texts = {}\n"
      "for i, v in ipairs({0/0, -(0/0), 1/0, -1/0, -0.0, 2^63, 0.1, 1e300, 123456789012345678}) do\n"
      "  context:generateFileFromContents('n' .. i, v)\n"
      "  texts[i] = tostring(v)\n"
      "end\n"
      "return { texts = texts }"));
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  // Builds the JSON list the response should hold from the uploaded chunks. It relies on the
  // uploads being recorded in the order of the loop index. Number texts need no JSON escaping, so
  // they are only put in quotes.
  std::string uploaded = "[";
  for (const auto& call : store_->calls_to(kUpload)) {
    spb::StreamUploadedFileRequest upload;
    ASSERT_TRUE(upload.ParseFromString(call.messages.at(0)));
    // The text starts as "[" with size 1, so the first chunk gets no comma and later ones do.
    uploaded += (uploaded.size() > 1 ? ",\"" : "\"") + upload.chunk() + "\"";
  }
  EXPECT_EQ(R"({"texts":)" + uploaded + "]}", r.response.event_json());
}

TEST_F(ContextTest, AKnownFileIsReturnedWithoutUpload) {
  // Two files match, and the script must receive the first of them.
  store_->on(kFindFileInfos, [](const StoreCall&) {
    spb::FindFileInfosResponse response;
    auto* first = response.add_file_infos();
    first->set_id("existing");
    first->set_filename("a.txt");
    first->set_size(5);
    response.add_file_infos()->set_id("second");
    return StoreReply{grpc::Status::OK, response.SerializeAsString(), {}};
  });
  LambdaReply r = run(handler("local f = context:generateFileFromContents('a.txt', 'hello') return { id = f.id }"));
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.response.event_json(), R"({"id":"existing"})");
  // With a match the method stops after the lookup, so the contents are not sent.
  EXPECT_TRUE(store_->calls_to(kUpload).empty());
}

TEST_F(ContextTest, StoreFailuresBecomeCatchableLuaErrors) {
  struct Case {
    std::string path;
    StoreReply reply;
    std::string error;
  };
  // The quotes in the first message show that the Lua error writes it in escaped form. The last
  // row has the store answer with status OK but without a file_info, which the method reports as
  // an Internal error of its own.
  const Case cases[] = {
      {kFindFileInfos, {grpc::Status(grpc::StatusCode::UNAVAILABLE, "store \"down\""), std::nullopt, {}},
       "runtime error: status: Unavailable, message: \"store \\\"down\\\"\", details: [], metadata: {}"},
      {kUpload, {grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "full"), std::nullopt, {}},
       "runtime error: status: ResourceExhausted, message: \"full\", details: [], metadata: {}"},
      {kUpload, {grpc::Status::OK, std::string(), {}},
       "runtime error: status: Internal, message: \"the store answered StreamUploadedFile without a "
       "file_info record\", details: [], metadata: {}"},
  };
  for (const auto& c : cases) {
    store_->clear_calls();
    // The reply is copied into the handler, which therefore does not depend on the loop variable.
    store_->on(c.path, [reply = c.reply](const StoreCall&) { return reply; });
    LambdaReply r = run(handler(
        "local ok, e = pcall(context.generateFileFromContents, context, 'a', 'b') return { e = tostring(e) }"));
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    // The error text travels inside a JSON string, so its quotes and backslashes are escaped once
    // more before the search.
    EXPECT_NE(r.response.event_json().find(json_escaped(c.error)), std::string::npos)
        << r.response.event_json();
    // A failed lookup must end the method. Uploading anyway could store the file a second time.
    if (c.path == kFindFileInfos) {
      EXPECT_TRUE(store_->calls_to(kUpload).empty());
    }
    // The lookup has to work again for the upload rows, or their own failure would not be reached.
    store_->on(c.path, nullptr);
  }
}

TEST_F(ContextTest, ArgumentErrors) {
  struct Case {
    // A Lua expression, placed after "return" in the script. A case that needs statements wraps
    // them in a function called on the spot.
    std::string call;
    std::string error;
  };
  // With the colon syntax the context is argument 1, so the first written argument is reported as
  // #2. The Lua escape \255 is a byte that cannot occur in UTF-8, and index 1 counts from zero,
  // after the 'b'. In the row with require, n works out to nil and is thus absent, while u works
  // out to io.stdout, so the error comes from u. The two cycle rows differ in distance: one table
  // holds itself directly, the other through two lists.
  const Case cases[] = {
      {"context.generateFileFromContents()",
       "bad argument `self` to `Context.generateFileFromContents`: error converting Lua missing "
       "argument to userdata"},
      {"context.generateFileFromContents(nil, 'a', 'b')",
       "bad argument `self` to `Context.generateFileFromContents`: error converting Lua nil to userdata"},
      {"context.generateFileFromContents(io.stdout, 'a', 'b')",
       "bad argument `self` to `Context.generateFileFromContents`: userdata is not expected type"},
      {"context:generateFileFromContents('a')",
       "bad argument #3 to `Context.generateFileFromContents`: error converting Lua nil to String "
       "(expected string or number)"},
      {"context:generateFileFromContents({}, 'x')",
       "bad argument #2 to `Context.generateFileFromContents`: error converting Lua table to String "
       "(expected string or number)"},
      {"context:generateFileFromContents('a', 'b\\255')",
       "bad argument #3 to `Context.generateFileFromContents`: error converting Lua string to String "
       "(invalid utf-8 sequence of 1 bytes from index 1)"},
      {"context:generateFileFromHelmTemplate('t', 'not a table', 'f')",
       "runtime error: Expected a service instance table"},
      {"context:generateFileFromHelmTemplate('t', {}, nil)",
       "bad argument #4 to `Context.generateFileFromHelmTemplate`: error converting Lua nil to String "
       "(expected string or number)"},
      {"context:generateFileFromHelmTemplate('t', { f = print }, 'f')",
       "runtime error: Unsupported datatype in service instance"},
      {"context:generateFileFromHelmTemplate('t', { n = event.nothing or require('inspect') and nil, "
       "u = (function() local e = {} return e end)() and io.stdout }, 'f')",
       "runtime error: Unsupported datatype in service instance"},
      {"context:generateFileFromHelmTemplate('t', { [true] = 1 }, 'f')",
       "error converting Lua boolean to String (expected string or number)"},
      {"(function() local t = {} t.me = t return context:generateFileFromHelmTemplate('t', t, 'f') end)()",
       "runtime error: service instance contains itself"},
      {"(function() local top = {} local t = top for i = 1, 100 do t.x = {} t = t.x end "
       "return context:generateFileFromHelmTemplate('t', top, 'f') end)()",
       "runtime error: service instance nested deeper than 100 levels"},
      {"(function() local t = {} t.me = { { t } } "
       "return context:generateFileFromHelmTemplate('t', { a = t }, 'f') end)()",
       "runtime error: service instance contains itself"},
  };
  for (const auto& c : cases) {
    LambdaReply r = run(handler("local ok, e = pcall(function() return " + c.call +
                                " end) return { ok = ok, e = tostring(e) }"));
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    std::string json = r.response.event_json();
    EXPECT_NE(json.find("\"ok\":false"), std::string::npos) << c.call << " " << json;
    EXPECT_NE(json.find(json_escaped(c.error)), std::string::npos) << c.call << "\n" << json;
  }
  // Looks back over the whole loop, which does not clear the calls: whatever the store received
  // was a FindLambda call.
  EXPECT_TRUE(store_->calls().size() == store_->calls_to("/brivel.store.v1.Store/FindLambda").size())
      << "argument errors must not reach the store";
}

TEST_F(ContextTest, TemplatesRenderServiceInstances) { templates_render_service_instances(); }

// The bounds refuse only what is too deep or inside itself: 100 levels
// convert, and a table met again on another branch is no cycle.
TEST_F(ContextTest, ServiceInstanceAtTheDepthBoundWithSharedTablesRenders) { service_instance_at_the_depth_bound_with_shared_tables_renders(); }

TEST_F(ContextTest, TemplateFailuresNeverReachTheStore) { template_failures_never_reach_the_store(); }
TEST_F(ContextTest, AValuesTableChangedBetweenTemplatesRendersAnew) {
  a_values_table_changed_between_templates_renders_anew();
}

// table.sort calls its comparison from C code, where a Lua coroutine cannot yield, so the method
// has to finish within the call. Sorting two elements is enough to invoke the comparison, and
// "from_sort or" keeps the method to one call however often the comparison runs.
TEST_F(ContextTest, MethodsCompleteDirectlyInCoroutinesAndInCallbacks) {
  LambdaReply r = run(handler(R"(
    local direct = context:generateFileFromContents('d', '1').id
    local co = coroutine.create(function() return context:generateFileFromContents('c', '2').id end)
    local ok, in_coroutine = coroutine.resume(co)
    local from_sort
    local t = { 2, 1 }
    table.sort(t, function(a, b)
      from_sort = from_sort or context:generateFileFromContents('s', '3').id
      return a < b
    end)
    return { direct = direct ~= nil, co = ok and in_coroutine ~= nil, sort = from_sort ~= nil })"));
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.response.event_json(), R"({"co":true,"direct":true,"sort":true})");
}

TEST_F(ContextTest, FileInfoAndContextAreReadOnlyObjects) {
  // created_at and ID test a field that is not exposed and a name in the wrong case. Indexing with
  // a table fails as well, but there the expected error is about concatenation, not an unknown
  // field. The context is more lenient on reads, where an unknown name gives nil, yet it refuses
  // assignment too.
  LambdaReply r = run(handler(R"(
    local f = context:generateFileFromContents('a.txt', 'hello')
    local g = context:generateFileFromContents('a.txt', 'hello')
    local ok1, e1 = pcall(function() return f.created_at end)
    local ok2, e2 = pcall(function() return f.ID end)
    local ok3 = pcall(function() f.size = 1 end)
    local ok4 = pcall(function() context.x = 1 end)
    local ok5, e5 = pcall(function() return f[{}] end)
    return {
      e1 = tostring(e1), e2 = tostring(e2), assign = ok3, ctx_assign = ok4, e5 = tostring(e5),
      size = f.size, same = f == g, other = tostring(context.other), ts = tostring(f):sub(1, 10),
    })"));
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  std::string json = r.response.event_json();
  // The search includes the closing JSON quote, so nothing may follow the field name in the
  // message.
  EXPECT_NE(json.find("attempt to get an unknown field 'created_at'\""), std::string::npos) << json;
  EXPECT_NE(json.find("attempt to get an unknown field 'ID'\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"assign\":false"), std::string::npos);
  EXPECT_NE(json.find("\"ctx_assign\":false"), std::string::npos);
  EXPECT_NE(json.find("attempt to concatenate"), std::string::npos) << json;
  EXPECT_NE(json.find("\"size\":5"), std::string::npos);
  // Two calls with equal arguments give two separate objects, and == does not compare their
  // fields.
  EXPECT_NE(json.find("\"same\":false"), std::string::npos);
  EXPECT_NE(json.find("\"other\":\"nil\""), std::string::npos);
  // The first ten characters are exactly "userdata: ". tostring gives the generic name, while
  // print below shows the type name.
  EXPECT_NE(json.find("\"ts\":\"userdata: \""), std::string::npos) << json;

  // Limits the log checks to what is written from here on.
  auto mark = log_mark();
  LambdaReply p = run(handler("print(context, context:generateFileFromContents('a', 'b')) return {}"));
  ASSERT_TRUE(p.status.ok());
  ASSERT_TRUE(log_has(mark, "preload] Context: 0x"));
  // print separates its arguments with a tab and ends with a line break. The addresses change from
  // run to run, so a pattern is matched instead of fixed text.
  EXPECT_TRUE(std::regex_search(log_since(mark), std::regex("preload\\] Context: 0x[0-9a-f]+\tFileInfo: 0x[0-9a-f]+\n")))
      << log_since(mark);
}

TEST_F(ContextTest, AStoreThatHangsUpMidCallIsALuaError) {
  store_->on(kUpload, [](const StoreCall&) {
    return StoreReply{grpc::Status(grpc::StatusCode::UNAVAILABLE, "Socket closed"), std::nullopt, {}};
  });
  // No pcall here: the error leaves the handler and ends the run. The caller sees INTERNAL, and
  // the store's own Unavailable survives only as text in the message.
  LambdaReply r = run(handler("context:generateFileFromContents('a', 'b') return {}"));
  EXPECT_EQ(r.status.error_code(), Code::INTERNAL);
  EXPECT_EQ(r.status.error_message().rfind("runtime error: status: Unavailable", 0), 0u)
      << r.status.error_message();
}

// OpenSSL set up with no provider that offers MD5 (as on a system that allows
// approved algorithms only): the duplicate check cannot be asked correctly,
// so the method fails before any store call.
TEST_F(ContextTest, WithoutMd5TheMethodFailsBeforeAnyStoreCall) {
  const std::string config = ::testing::TempDir() + "/openssl-without-md5.cnf";
  // The temporary stream is destroyed at the end of this statement, which closes the file before
  // the service starts and reads it.
  std::ofstream(config) << "openssl_conf = init\n[init]\nproviders = providers\n"
                           "[providers]\nnull = null_provider\n[null_provider]\nactivate = 1\n";
  const int port = pick_free_port();
  // A separate process is needed because OPENSSL_CONF takes effect when the library is set up. It
  // uses the fixture's store, so calls are recorded in the usual place, and a port of its own.
  ServiceProcess service(BRIVEL_SERVICE_BINARY, {},
                         {{"STORE_URL", store_->url()}, {"PORT", std::to_string(port)},
                          {"OPENSSL_CONF", config}});
  ASSERT_TRUE(service.wait_for_log("for http\n")) << service.log();
  ASSERT_TRUE(wait_for_port(port));

  // The script is stored by hand under an id and called through a channel to the new port, so that
  // the request goes to this process.
  store_->put_lambda("writes-a-file", handler("context:generateFileFromContents('a', 'b') return {}"));
  lambda::v1::RunLambdaRequest request;
  request.set_lambda_id("writes-a-file");
  RawReply reply = raw_call(local_channel(port), "/brivel.lambda.v1.Lambda/RunLambda",
                            {request.SerializeAsString()}, {});
  EXPECT_EQ(reply.status.error_code(), Code::INTERNAL);
  EXPECT_EQ(reply.status.error_message().rfind(
                "runtime error: status: Internal, message: \"cannot compute the MD5 digest of the generated "
                "file\"",
                0),
            0u)
      << reply.status.error_message();
  // The digest is part of the lookup, so its failure must come before both store calls.
  EXPECT_TRUE(store_->calls_to(kFindFileInfos).empty());
  EXPECT_TRUE(store_->calls_to(kUpload).empty());
}

// The same template cases with every call parsing its template.
class UncachedTemplates : public ContextTest {
 protected:
  // Hides the inherited set-up, so this suite gets its own service with a template cache limit of
  // 0.
  static void SetUpTestSuite() { start_service({{"TEMPLATE_CACHE_LIMIT", "0"}}); }
};

TEST_F(UncachedTemplates, TemplatesRenderServiceInstances) { templates_render_service_instances(); }
TEST_F(UncachedTemplates, ServiceInstanceAtTheDepthBoundWithSharedTablesRenders) { service_instance_at_the_depth_bound_with_shared_tables_renders(); }
// This method renders the failing templates twice and must see the same errors each time, here
// without help from a cache.
TEST_F(UncachedTemplates, TemplateFailuresNeverReachTheStore) { template_failures_never_reach_the_store(); }

}  // namespace
}  // namespace brivel::testing
