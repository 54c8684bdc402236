// socket.headers: the canonical spelling of common header names, keyed by
// their lower-case form.
#include <iterator>
#include <string_view>

#include "lua_modules/host/host_modules.h"

namespace brivel::lua_modules {

namespace {

// One row: the key a script looks up and the spelling it gets back. The spelling can't be computed
// by capitalising each word, as "etag" gives "ETag", "te" gives "TE" and "content-md5" gives
// "Content-MD5", so both are written out.
struct HeaderName {
  // Must be in lower case, since it becomes the Lua key as written and Lua compares strings byte
  // by byte: a row keyed "Accept" would not be found under "accept".
  std::string_view lower;
  std::string_view canonic;
};

// Registration order matters only for iteration; keep the table as is.
constexpr HeaderName kCanonicNames[] = {
    {"accept", "Accept"},
    {"accept-charset", "Accept-Charset"},
    {"accept-encoding", "Accept-Encoding"},
    {"accept-language", "Accept-Language"},
    {"accept-ranges", "Accept-Ranges"},
    {"action", "Action"},
    {"alternate-recipient", "Alternate-Recipient"},
    {"age", "Age"},
    {"allow", "Allow"},
    {"arrival-date", "Arrival-Date"},
    {"authorization", "Authorization"},
    {"bcc", "Bcc"},
    {"cache-control", "Cache-Control"},
    {"cc", "Cc"},
    {"comments", "Comments"},
    {"connection", "Connection"},
    {"content-description", "Content-Description"},
    {"content-disposition", "Content-Disposition"},
    {"content-encoding", "Content-Encoding"},
    {"content-id", "Content-ID"},
    {"content-language", "Content-Language"},
    {"content-length", "Content-Length"},
    {"content-location", "Content-Location"},
    {"content-md5", "Content-MD5"},
    {"content-range", "Content-Range"},
    {"content-transfer-encoding", "Content-Transfer-Encoding"},
    {"content-type", "Content-Type"},
    {"cookie", "Cookie"},
    {"date", "Date"},
    {"diagnostic-code", "Diagnostic-Code"},
    {"dsn-gateway", "DSN-Gateway"},
    {"etag", "ETag"},
    {"expect", "Expect"},
    {"expires", "Expires"},
    {"final-log-id", "Final-Log-ID"},
    {"final-recipient", "Final-Recipient"},
    {"from", "From"},
    {"host", "Host"},
    {"if-match", "If-Match"},
    {"if-modified-since", "If-Modified-Since"},
    {"if-none-match", "If-None-Match"},
    {"if-range", "If-Range"},
    {"if-unmodified-since", "If-Unmodified-Since"},
    {"in-reply-to", "In-Reply-To"},
    {"keywords", "Keywords"},
    {"last-attempt-date", "Last-Attempt-Date"},
    {"last-modified", "Last-Modified"},
    {"location", "Location"},
    {"max-forwards", "Max-Forwards"},
    {"message-id", "Message-ID"},
    {"mime-version", "MIME-Version"},
    {"original-envelope-id", "Original-Envelope-ID"},
    {"original-recipient", "Original-Recipient"},
    {"pragma", "Pragma"},
    {"proxy-authenticate", "Proxy-Authenticate"},
    {"proxy-authorization", "Proxy-Authorization"},
    {"range", "Range"},
    {"received", "Received"},
    {"received-from-mta", "Received-From-MTA"},
    {"references", "References"},
    {"referer", "Referer"},
    {"remote-mta", "Remote-MTA"},
    {"reply-to", "Reply-To"},
    {"reporting-mta", "Reporting-MTA"},
    {"resent-bcc", "Resent-Bcc"},
    {"resent-cc", "Resent-Cc"},
    {"resent-date", "Resent-Date"},
    {"resent-from", "Resent-From"},
    {"resent-message-id", "Resent-Message-ID"},
    {"resent-reply-to", "Resent-Reply-To"},
    {"resent-sender", "Resent-Sender"},
    {"resent-to", "Resent-To"},
    {"retry-after", "Retry-After"},
    {"return-path", "Return-Path"},
    {"sender", "Sender"},
    {"server", "Server"},
    {"smtp-remote-recipient", "SMTP-Remote-Recipient"},
    {"status", "Status"},
    {"subject", "Subject"},
    {"te", "TE"},
    {"to", "To"},
    {"trailer", "Trailer"},
    {"transfer-encoding", "Transfer-Encoding"},
    {"upgrade", "Upgrade"},
    {"user-agent", "User-Agent"},
    {"vary", "Vary"},
    {"via", "Via"},
    {"warning", "Warning"},
    {"will-retry-until", "Will-Retry-Until"},
    {"www-authenticate", "WWW-Authenticate"},
    {"x-mailer", "X-Mailer"},
};
// Stops the build when a row is added or dropped without changing this number. It counts rows
// only: a key entered twice passes here, and the later row would then replace the earlier one in
// the Lua table.
static_assert(std::size(kCanonicNames) == 91);

}  // namespace

// Leaves one value on the stack, a table whose field `canonic` maps "accept" to "Accept" and so
// on. Both tables are built anew on each call, so a script's change to one result doesn't reach
// another.
void push_headers_module(lua_State* L) {
  lua_createtable(L, 0, 1);
  // Room for every row is reserved up front, so the table need not be rehashed as it fills.
  lua_createtable(L, 0, static_cast<int>(std::size(kCanonicNames)));
  for (const HeaderName& h : kCanonicNames) {
    // Pushed with explicit lengths, because a string_view does not promise a terminating zero.
    lua_pushlstring(L, h.lower.data(), h.lower.size());
    lua_pushlstring(L, h.canonic.data(), h.canonic.size());
    // With key and value above it, the inner table sits at -3; rawset pops both, so the stack is
    // level again for the next row.
    lua_rawset(L, -3);
  }
  // Takes the inner table off the stack, leaving the outer one as the result.
  lua_setfield(L, -2, "canonic");
}

}  // namespace brivel::lua_modules
