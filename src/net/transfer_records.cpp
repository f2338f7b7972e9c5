#include "net/transfer_records.h"

QIV_NDJSON_INSTANTIATE(qiv::wire::XferRecord);
