// Spans: a long stretch of a spool's rows claimed, and then printed, by one row of the
// table `spans` instead of a mark on every row. A drain of a long backlog would otherwise
// rewrite each row it claims, write a printed record for each message id, and rewrite
// every row again as it finishes: several times the cost of reading the rows at all.
//
// A span (owner, lo, hi, upto) says: every undelivered, non-deferred row with an id in
// [lo, hi] is this owner's claim, and those up to `upto` are printed (lo - 1 when none
// is yet). Between lo and hi there is no such row that the claim did not take. A drain
// moves `upto` a batch at a time, in one transaction each, as the per-row finish did;
// a dead owner's rows after `upto` are free again, those up to it stay printed.
//
// The message ids of a span's rows count as printed (up to `upto`) or held (after it,
// while the owner lives) for every consumer, as a printed record would.
//
// Settling writes a span back into the rows as this file's older readers know them:
// `delivered` on each printed row, a finished printed record for each id, and the span
// gone. The daemon settles a span as soon as its drain is done; until then an older
// build's consumer cannot claim or mark a spanned row (a trigger refuses the write, so
// its drain fails and prints nothing) rather than print it a second time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"

namespace qiv::spool {

// A stretch of at least this many rows taken together is claimed as a span.
inline constexpr size_t kSpanFromRows = 128;
// Rows settled in one transaction: a sender waits for at most one such step.
inline constexpr int64_t kSettleStepRows = 8192;

struct Span {
  int64_t key = 0;  // its row in `spans`
  std::string owner;
  int64_t lo = 0, hi = 0, upto = 0;
};

// The statements that bring a file of schema 3 to spans (run once, by the schema
// migration, inside its transaction).
sqlite::Result<> create_spans(sqlite::Db& db);

// The spans in id order, read inside the caller's transaction.
sqlite::Result<std::vector<Span>> read_spans(sqlite::Db& db);
// Inside the caller's transaction: a span of a dead owner keeps only its printed rows,
// and goes when it has none; `mine_too` (a new claim of this process) treats its own
// unfinished spans so too, as claims it let go of.
sqlite::Result<> trim_dead_spans(sqlite::Db& db, std::vector<Span>& spans, bool mine_too);
// Inside the caller's transaction: rows lo..hi claimed by this process as one span.
sqlite::Result<> add_span(sqlite::Db& db, int64_t lo, int64_t hi, int64_t now);
// Inside the caller's transaction: this process's spans are printed up to `row` (a claim
// is finished in its order, so its spans before `row` are printed whole).
sqlite::Result<> advance_span(sqlite::Db& db, int64_t row);
// Inside the caller's transaction: this process's span holding `row` gives it and every
// later row back (a span left with no row goes).
sqlite::Result<> cut_span(sqlite::Db& db, int64_t row);

// What the spans say of one message id: in none, printed, or held by another live
// process. Read inside the caller's transaction; it reads the spanned rows, and costs
// one look at an empty table when there is no span.
enum class SpanId : uint8_t { None, Printed, Held };
sqlite::Result<SpanId> span_id_state(sqlite::Db& db, std::string_view msg_id);

// A span printed this long ago and still not written back (the daemon is down, or an
// older one that knows no spans) is written back by the next consumer's claim.
inline constexpr int64_t kSettleAfterSeconds = 30;

// settle_spans when some span printed rows at least kSettleAfterSeconds before `now`;
// one look at the table otherwise.
sqlite::Result<> settle_stale_spans(sqlite::Db& db, int64_t now);

// Writes printed spans back into their rows, kSettleStepRows a transaction, and drops
// spans whose owner died before printing anything; true when no span is left. A file
// without spans (or without the table) costs one read.
sqlite::Result<bool> settle_spans(sqlite::Db& db);
// The same over a connection of its own to the spool file `db_file` that exists.
bool settle_spans_at(const std::filesystem::path& db_file);

}  // namespace qiv::spool
