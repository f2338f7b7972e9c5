// The TLS library initializes itself from a constructor at every start: it builds its
// ASN.1 trees, reads its configuration and registers its ciphers, some fifty page faults
// that a hook call or a send never uses. In this executable, where it is linked
// statically, that constructor is skipped (its own documented switch); the code that
// opens TLS sessions initializes the library first (endpoint_tls::ensure_library).
#include <gnutls/gnutls.h>

extern "C" {
GNUTLS_SKIP_GLOBAL_INIT
}
