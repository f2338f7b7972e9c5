#include "net/feed_records.h"

QIV_NDJSON_INSTANTIATE(qiv::wire::WanMessage);
QIV_NDJSON_INSTANTIATE(qiv::wire::NotifRecord);
