#include "daemon/peer/wan_piped.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "net/ndjson.h"
#include "platform/batch_scope.h"
#include "platform/file_changes.h"

namespace qiv::peer {

namespace {

// Below this a stream is read here, as one message handed off through the pipe; longer
// ones (a long body goes its own way, read straight from its line) are served at once.
constexpr size_t kPipedBelow = 64 * 1024;

// The listener's word on one message: its mark or its spooled copy, then the answer.
struct Finish {
  std::shared_ptr<WanHandoff> h;
  dispatch::WholeReply reply;
  void operator()(bool handed_off) const {
    std::vector<std::filesystem::path> marks;
    const auto outcome = finish_wan_message(*h, handed_off, &marks);
    // As one handed off in turn: the op is let go before the answer goes.
    h->held.reset();
    reply(dispatch::WholeAnswer{wan_answer(outcome, h->op_id, h->target, h->root), "wan feed: 1 record(s)", {}});
    // Once the answer is out: it does not wait for the mark. Answers held to go
    // together (see BatchScope) go first.
    if (!marks.empty()) BatchScope::later([marks = std::move(marks)] { write_seen_marks(marks); });
  }
};

}  // namespace

void wan_feed_piped(std::string bytes, dispatch::OneRecord one, const std::string& peer_node, const Context& ctx,
                    const registryhost::RegistryHost& registry, msg::HandoffPipe& pipe, dispatch::WholeReply reply) {
  // The membership, the gate and the sender's window each ask whether their files
  // changed: the kernel's change events are taken once for the message.
  FileChanges::Moment moment;
  if (bytes.size() < kPipedBelow && takes_messages_from(ctx, peer_node)) {
    // The record as the dispatcher read it, or from its value; else (or should that not
    // decode) from the text.
    std::optional<wire::WanMessage> record;
    if (one.message) {
      record = std::move(*one.message);
    } else if (one.value) {
      if (auto r = rec::from_json<wire::WanMessage>(*one.value)) record = std::move(*r);
    }
    if (!record) {
      ndjson::RecvBuffer buf;
      auto records = ndjson::read_record<wire::WanMessage>(buf, bytes);
      if (records.size() == 1) record = std::move(records[0]);
    }
    if (record) {
      std::string op_id = record->op_id;
      std::string target = record->target;
      auto prepared = prepare_wan_message(std::move(*record), peer_node, ctx, registry);
      if (auto* settled = std::get_if<WanIntakeOutcome>(&prepared)) {
        reply(dispatch::WholeAnswer{wan_answer(*settled, op_id, target, ctx.ulkery_root(), peer_node),
                                    "wan feed: 1 record(s)", {}});
        return;
      }
      auto h = std::make_shared<WanHandoff>(std::move(std::get<WanHandoff>(prepared)));
      const WanHandoff& to = *h;
      pipe.send(to.root, to.target, to.sender, to.text, to.msg_id, Finish{h, std::move(reply)});
      return;
    }
  }
  reply(wan_feed_whole(bytes, peer_node, ctx, registry));
}

}  // namespace qiv::peer
