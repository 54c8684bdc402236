#include "store/channel.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "logging/logging.h"
#include "store/tls.h"
#include "util/quote.h"

namespace brivel::store {

namespace {

using logging::Level;
using logging::kTargetMain;

grpc::ChannelArguments store_channel_arguments() {
  grpc::ChannelArguments args;
  // Our own code checks response sizes so that the texts are ours.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // Nothing reads channelz here; it would count and time every store call.
  args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
  return args;
}

// Opens the channel and waits, without a timeout, until it is connected or
// has failed to connect.
bool connect_eagerly(grpc::Channel& channel) {
  grpc_connectivity_state state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
    channel.WaitForStateChange(state, gpr_inf_future(GPR_CLOCK_MONOTONIC));
    state = channel.GetState(true);
  }
  return true;
}

// The OS roots, plus STORE_CA_FILE's certificates and STORE_TLS_*'s client
// certificate when they are given.
std::shared_ptr<grpc::ChannelCredentials> store_credentials(const StoreAddress& address,
                                                            const std::string& roots,
                                                            const StoreTls& extra) {
  if (!address.tls) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = extra.extra_roots.empty() ? roots : roots + "\n" + extra.extra_roots;
  if (extra.identity) {
    tls.pem_cert_chain = extra.identity->certificate_chain;
    tls.pem_private_key = extra.identity->private_key;
  }
  return grpc::SslCredentials(tls);
}

}  // namespace

Result<StoreChannel> connect(const StoreSettings& store) {
  // TLS configuration is made whatever the scheme; its failure is reported
  // once the address has been checked.
  Result<std::string> roots = load_root_certificates(store.root_bundle);

  const Result<StoreAddress>& address = store.address;
  if (!address.ok()) return address.status();
  if (!roots.ok()) return roots.status();
  Result<StoreTls> extra = read_store_tls(store);
  if (!extra.ok()) return extra.status();

  StoreChannel channel = grpc::CreateCustomChannel(
      address->target, store_credentials(*address, *roots, *extra), store_channel_arguments());
  if (!connect_eagerly(*channel)) {
    logging::write(Level::kError, kTargetMain, "Failed connecting to store service");
    return Status::Unavailable("transport error: could not connect to the store at " +
                               address->target);
  }

  auto noop = StoreClient(channel).noop_blocking({});
  if (!noop.ok()) {
    const Status& s = noop.status();
    return Status(s.code, "status: " + std::string(status_code_camel_name(s.code)) +
                              ", message: " + debug_quote(s.message));
  }
  logging::write(Level::kInfo, kTargetMain, "Connected to store service",
                 {{"store_url", address->text}});
  return channel;
}

}  // namespace brivel::store
