// The PKCS #11 kit is a shared library only, needed by the statically linked TLS library
// for hardware tokens, which qiv never uses. Linked as it is, it would be loaded and
// relocated (some 6,500 relocations, and the libffi it pulls in) at every start of qiv,
// hook calls included. These definitions stand in for the functions the TLS library
// names: the first call of any of them opens the real library and hands the call on, so
// a process that never reaches them never loads it.
#include <p11-kit/p11-kit.h>
#include <p11-kit/pin.h>
#include <p11-kit/uri.h>

#include "qiv/static/lazy_lib.h"

namespace {

constexpr const char kKit[] = "libp11-kit.so.0";

template <auto F, class... A>
auto call(const char* name, A... args) {
  // The resolved pointer is a static of the instantiation, and F as a value keeps the
  // instantiations apart. With the type alone, p11_kit_uri_get_pin_source and
  // p11_kit_uri_get_pin_value, which have the same signature, would share one static, and
  // whichever ran first would answer for both.
  return qiv::lazy_lib::call<F, kKit>(name, args...);
}

}  // namespace

extern "C" {
char * p11_kit_config_option(CK_FUNCTION_LIST *module, const char *option) { return call<&p11_kit_config_option>("p11_kit_config_option", module, option); }
const char * p11_kit_message(void) { return call<&p11_kit_message>("p11_kit_message"); }
// A library that cannot be opened never shows up as a CK_RV: symbol() stops the process first, so
// the caller sees only codes the real function returned.
CK_RV p11_kit_module_finalize(CK_FUNCTION_LIST *module) { return call<&p11_kit_module_finalize>("p11_kit_module_finalize", module); }
int p11_kit_module_get_flags(CK_FUNCTION_LIST *module) { return call<&p11_kit_module_get_flags>("p11_kit_module_get_flags", module); }
char * p11_kit_module_get_name(CK_FUNCTION_LIST *module) { return call<&p11_kit_module_get_name>("p11_kit_module_get_name", module); }
CK_FUNCTION_LIST * p11_kit_module_load(const char *module_path, int flags) { return call<&p11_kit_module_load>("p11_kit_module_load", module_path, flags); }
void p11_kit_module_release(CK_FUNCTION_LIST *module) { return call<&p11_kit_module_release>("p11_kit_module_release", module); }
CK_FUNCTION_LIST ** p11_kit_modules_load(const char *reserved, int flags) { return call<&p11_kit_modules_load>("p11_kit_modules_load", reserved, flags); }
P11KitPin* p11_kit_pin_file_callback(const char *pin_source, P11KitUri *pin_uri, const char *pin_description, P11KitPinFlags pin_flags, void *callback_data) { return call<&p11_kit_pin_file_callback>("p11_kit_pin_file_callback", pin_source, pin_uri, pin_description, pin_flags, callback_data); }
size_t p11_kit_pin_get_length(P11KitPin *pin) { return call<&p11_kit_pin_get_length>("p11_kit_pin_get_length", pin); }
const unsigned char * p11_kit_pin_get_value(P11KitPin *pin, size_t *length) { return call<&p11_kit_pin_get_value>("p11_kit_pin_get_value", pin, length); }
P11KitPin* p11_kit_pin_new_for_string(const char *value) { return call<&p11_kit_pin_new_for_string>("p11_kit_pin_new_for_string", value); }
int p11_kit_pin_register_callback(const char *pin_source, p11_kit_pin_callback callback, void *callback_data, p11_kit_pin_destroy_func callback_destroy) { return call<&p11_kit_pin_register_callback>("p11_kit_pin_register_callback", pin_source, callback, callback_data, callback_destroy); }
P11KitPin* p11_kit_pin_request(const char *pin_source, P11KitUri *pin_uri, const char *pin_description, P11KitPinFlags pin_flags) { return call<&p11_kit_pin_request>("p11_kit_pin_request", pin_source, pin_uri, pin_description, pin_flags); }
void p11_kit_pin_unref(P11KitPin *pin) { return call<&p11_kit_pin_unref>("p11_kit_pin_unref", pin); }
void p11_kit_pin_unregister_callback(const char *pin_source, p11_kit_pin_callback callback, void *callback_data) { return call<&p11_kit_pin_unregister_callback>("p11_kit_pin_unregister_callback", pin_source, callback, callback_data); }
char* p11_kit_space_strdup(const unsigned char *string, size_t max_length) { return call<&p11_kit_space_strdup>("p11_kit_space_strdup", string, max_length); }
size_t p11_kit_space_strlen(const unsigned char *string, size_t max_length) { return call<&p11_kit_space_strlen>("p11_kit_space_strlen", string, max_length); }
const char* p11_kit_strerror(CK_RV rv) { return call<&p11_kit_strerror>("p11_kit_strerror", rv); }
int p11_kit_uri_format(P11KitUri *uri, P11KitUriType uri_type, char **string) { return call<&p11_kit_uri_format>("p11_kit_uri_format", uri, uri_type, string); }
void p11_kit_uri_free(P11KitUri *uri) { return call<&p11_kit_uri_free>("p11_kit_uri_free", uri); }
CK_ATTRIBUTE_PTR p11_kit_uri_get_attribute(P11KitUri *uri, CK_ATTRIBUTE_TYPE attr_type) { return call<&p11_kit_uri_get_attribute>("p11_kit_uri_get_attribute", uri, attr_type); }
CK_ATTRIBUTE_PTR p11_kit_uri_get_attributes(P11KitUri *uri, CK_ULONG *n_attrs) { return call<&p11_kit_uri_get_attributes>("p11_kit_uri_get_attributes", uri, n_attrs); }
CK_INFO_PTR p11_kit_uri_get_module_info(P11KitUri *uri) { return call<&p11_kit_uri_get_module_info>("p11_kit_uri_get_module_info", uri); }
const char* p11_kit_uri_get_pin_source(const P11KitUri *uri) { return call<&p11_kit_uri_get_pin_source>("p11_kit_uri_get_pin_source", uri); }
const char* p11_kit_uri_get_pin_value(const P11KitUri *uri) { return call<&p11_kit_uri_get_pin_value>("p11_kit_uri_get_pin_value", uri); }
CK_TOKEN_INFO_PTR p11_kit_uri_get_token_info(P11KitUri *uri) { return call<&p11_kit_uri_get_token_info>("p11_kit_uri_get_token_info", uri); }
int p11_kit_uri_match_module_info(const P11KitUri *uri, const CK_INFO *info) { return call<&p11_kit_uri_match_module_info>("p11_kit_uri_match_module_info", uri, info); }
int p11_kit_uri_match_token_info(const P11KitUri *uri, const CK_TOKEN_INFO *token_info) { return call<&p11_kit_uri_match_token_info>("p11_kit_uri_match_token_info", uri, token_info); }
P11KitUri* p11_kit_uri_new(void) { return call<&p11_kit_uri_new>("p11_kit_uri_new"); }
int p11_kit_uri_parse(const char *string, P11KitUriType uri_type, P11KitUri *uri) { return call<&p11_kit_uri_parse>("p11_kit_uri_parse", string, uri_type, uri); }
int p11_kit_uri_set_attribute(P11KitUri *uri, CK_ATTRIBUTE_PTR attr) { return call<&p11_kit_uri_set_attribute>("p11_kit_uri_set_attribute", uri, attr); }
}
